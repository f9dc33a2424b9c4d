// SPDX-License-Identifier: ISC
// The bus demo's compat message layer on any bytes: as the attributes of a call's arguments
// (the policy parse the server makes, the JSON the call tool prints), as JSON text the call tool
// turns into attributes, and as a message on the bus socket. Besides not crashing or reading out
// of bounds: what the parse hands out is what its policy asked for and lies within the data, every
// JSON text it prints is JSON (the same in both layouts), and JSON turned into attributes and back
// is the same JSON, with the types the bus has.
#include "fuzzing.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <json-c/json.h>

extern "C" {
#include "busw.h"
#include <libubox/blobmsg_json.h>
}

namespace {

struct JsonPtr {
  json_object* obj;
  explicit JsonPtr(json_object* o) : obj(o) {}
  ~JsonPtr() { json_object_put(obj); }
  JsonPtr(const JsonPtr&) = delete;
  JsonPtr& operator=(const JsonPtr&) = delete;
};

struct BlobBuf {
  blob_buf b{};
  BlobBuf() {
    if (blob_buf_init(&b, 0) < 0) abort();
  }
  ~BlobBuf() { blob_buf_free(&b); }
};

bool within(const void* p, size_t n, const void* data, size_t len) {
  auto q = static_cast<const char*>(p);
  auto d = static_cast<const char*>(data);
  return q >= d && n <= len && q - d <= static_cast<ptrdiff_t>(len - n);
}

// Every member that passes its check, at any depth, lies within the data and so does its value.
void checkMembers(const void* data, size_t len, int depth) {
  struct blob_attr* pos;
  size_t rem;
  __blob_for_each_attr(pos, data, len, rem) {
    FUZZ_CHECK(within(pos, blob_raw_len(pos), data, len), "member beyond its container");
    if (!blobmsg_check_attr(pos, false)) continue;
    FUZZ_CHECK(within(blobmsg_data(pos), blobmsg_data_len(pos), data, len), "value beyond its container");
    FUZZ_CHECK(strlen(blobmsg_name(pos)) < blob_len(pos) || !blob_is_extended(pos), "name beyond its member");
    if (blobmsg_type(pos) == BLOBMSG_TYPE_STRING)
      FUZZ_CHECK(strlen(blobmsg_get_string(pos)) < blobmsg_data_len(pos), "string without its NUL");
    int type = blobmsg_type(pos);
    if ((type == BLOBMSG_TYPE_TABLE || type == BLOBMSG_TYPE_ARRAY) && depth < 64)
      checkMembers(blobmsg_data(pos), blobmsg_data_len(pos), depth + 1);
  }
}

// The server's policy and one with every other kind of entry.
const blobmsg_policy kPolicies[][4] = {
    {{"id", BLOBMSG_TYPE_INT32},
     {"msg", BLOBMSG_TYPE_STRING},
     {nullptr, BLOBMSG_TYPE_UNSPEC},
     {"on", BLOBMSG_TYPE_BOOL}},
    {{"any", BLOBMSG_TYPE_UNSPEC}, {"t", BLOBMSG_TYPE_TABLE}, {"a", BLOBMSG_TYPE_ARRAY}, {"d", BLOBMSG_TYPE_DOUBLE}},
};

void checkParse(const blobmsg_policy* policy, int n, void* data, size_t len) {
  blob_attr* tb[4];
  int ret = blobmsg_parse(policy, n, tb, data, static_cast<unsigned>(len));
  FUZZ_CHECK(ret == 0 || ret == -1, "parse returned %d", ret);
  FUZZ_CHECK(ret == -1 || len > 0, "no data parsed as success");
  for (int i = 0; i < n; i++) {
    if (!tb[i]) {
      if (ret != 0 || !policy[i].name) continue;
      // After a full parse, nothing that fits the entry may have been passed over.
      struct blob_attr* pos;
      size_t rem;
      __blob_for_each_attr(pos, data, len, rem) {
        bool fits = blobmsg_check_attr(pos, true) && !strcmp(blobmsg_name(pos), policy[i].name) &&
                    (policy[i].type == BLOBMSG_TYPE_UNSPEC || blobmsg_type(pos) == policy[i].type);
        FUZZ_CHECK(!fits, "a member named \"%s\" was not found", policy[i].name);
      }
      continue;
    }
    FUZZ_CHECK(policy[i].name, "an entry without a name got a member");
    FUZZ_CHECK(within(tb[i], blob_raw_len(tb[i]), data, len), "member \"%s\" beyond the data", policy[i].name);
    FUZZ_CHECK(blobmsg_check_attr(tb[i], true), "member \"%s\" fails its check", policy[i].name);
    FUZZ_CHECK(!strcmp(blobmsg_name(tb[i]), policy[i].name), "member \"%s\" for \"%s\"", blobmsg_name(tb[i]),
               policy[i].name);
    FUZZ_CHECK(policy[i].type == BLOBMSG_TYPE_UNSPEC || blobmsg_type(tb[i]) == policy[i].type,
               "member \"%s\" of type %d", policy[i].name, blobmsg_type(tb[i]));
  }
}

// A text the formatter made: JSON, and the same value in both layouts.
void checkFormats(blob_attr* attr, bool list) {
  char* compact = blobmsg_format_json(attr, list);
  char* indented = blobmsg_format_json_indent(attr, list, 0);
  FUZZ_CHECK(!compact == !indented, "one layout failed");
  if (compact) {
    // A member alone is "name":value (a value, without a name header): inside an object (array) it is JSON.
    const char* open = list ? "" : blob_is_extended(attr) ? "{" : "[";
    const char* close = list ? "" : blob_is_extended(attr) ? "}" : "]";
    std::string c = open + std::string(compact) + close;
    std::string p = open + std::string(indented) + close;
    JsonPtr a(json_tokener_parse(c.c_str())), b(json_tokener_parse(p.c_str()));
    FUZZ_CHECK(a.obj && b.obj, "not JSON: %s", a.obj ? p.c_str() : c.c_str());
    FUZZ_CHECK(json_object_equal(a.obj, b.obj), "layouts differ: %s / %s", c.c_str(), p.c_str());
    FUZZ_CHECK(strchr(compact, '\n') == nullptr, "a line break in one line: %s", compact);
  }
  free(compact);
  free(indented);
}

void checkAttributes(const uint8_t* bytes, size_t size) {
  // Messages sit in malloc'ed, aligned buffers; so does this copy, behind a head.
  std::vector<uint32_t> store(1 + (size + 3) / 4);
  size_t len = std::min(size, static_cast<size_t>(BLOB_ATTR_LEN_MASK) - sizeof(blob_attr));
  auto head = reinterpret_cast<blob_attr*>(store.data());
  head->id_len = static_cast<uint32_t>(sizeof(blob_attr) + len);
  memcpy(blob_data(head), bytes, len);

  checkMembers(blob_data(head), len, 0);
  for (const auto& policy : kPolicies)
    checkParse(policy, 4, blob_data(head), len);
  checkFormats(head, true);
  struct blob_attr* pos;
  size_t rem;
  blob_for_each_attr(pos, head, rem) {
    if (blobmsg_check_attr(pos, false)) checkFormats(pos, false);
  }
}

// The value as the bus carries it: strings up to a NUL, integers in 64 bits, no NaN or infinity.
json_object* busValue(json_object* v) {
  switch (json_object_get_type(v)) {
  case json_type_null:
    return nullptr;
  case json_type_boolean:
    return json_object_new_boolean(json_object_get_boolean(v));
  case json_type_int:
    return json_object_new_int64(json_object_get_int64(v));
  case json_type_double: {
    double d = json_object_get_double(v);
    return std::isfinite(d) ? json_object_new_double(d) : nullptr;
  }
  case json_type_string:
    return json_object_new_string(json_object_get_string(v));
  case json_type_array: {
    json_object* a = json_object_new_array();
    for (size_t i = 0; i < json_object_array_length(v); i++)
      json_object_array_add(a, busValue(json_object_array_get_idx(v, i)));
    return a;
  }
  case json_type_object: {
    json_object* o = json_object_new_object();
    json_object_object_foreach(v, key, val) json_object_object_add(o, key, busValue(val));
    return o;
  }
  }
  return nullptr;
}

void checkJsonText(const uint8_t* bytes, size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  BlobBuf buf;
  bool ok = blobmsg_add_json_from_string(&buf.b, text.c_str());
  JsonPtr parsed(json_tokener_parse(text.c_str()));
  FUZZ_CHECK(ok == (parsed.obj && json_object_is_type(parsed.obj, json_type_object)), "taken: %d", ok);
  if (!ok) return;

  checkMembers(blob_data(buf.b.head), blob_len(buf.b.head), 0);
  char* back = blobmsg_format_json(buf.b.head, true);
  FUZZ_CHECK(back, "no text for %s", text.c_str());
  JsonPtr again(json_tokener_parse(back)), expected(busValue(parsed.obj));
  FUZZ_CHECK(again.obj && json_object_equal(again.obj, expected.obj), "%s came back as %s", text.c_str(), back);
  free(back);

  // What the call tool sends, the server's parse takes whole.
  blob_attr* tb[4];
  if (blob_len(buf.b.head))
    FUZZ_CHECK(blobmsg_parse(kPolicies[0], 4, tb, blob_data(buf.b.head), blob_len(buf.b.head)) == 0, "refused");
}

void checkMessage(const uint8_t* bytes, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) abort();
  if (size && send(sv[0], bytes, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) abort();
  shutdown(sv[0], SHUT_WR);
  busw_msg msg;
  if (busw_recv(sv[1], &msg) == 0) {
    FUZZ_CHECK(msg.hdr.magic == BUSW_MAGIC, "magic %08x", msg.hdr.magic);
    FUZZ_CHECK(sizeof(msg.hdr) + msg.hdr.len <= size && msg.hdr.len % 4 == 0, "payload of %u bytes", msg.hdr.len);
    for (int i = 0; blob_attr* c = busw_blob(&msg, i); i++) {
      FUZZ_CHECK(within(c, blob_raw_len(c), msg.data, msg.hdr.len), "container %d beyond the message", i);
      checkMembers(blob_data(c), blob_len(c), 0);
    }
    FUZZ_CHECK(msg.fd == -1, "a descriptor from nowhere");
    busw_msg_free(&msg);
  }
  close(sv[0]);
  close(sv[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  checkAttributes(bytes, size);
  checkJsonText(bytes, size);
  checkMessage(bytes, size);
  return 0;
}
