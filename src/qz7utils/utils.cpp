#include "utils.hpp"

#include "logger.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace qz7 {

// ---- Formatting -------------------------------------------------------------------------------------------

void stringFormatAppendV(std::string& s, const char* format, va_list args) {
  // Most texts fit the small buffer; only longer ones pay for a second formatting pass.
  char buffer[128];
  va_list again;
  // The first vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
  // Each va_copy must be matched by the va_end below, whichever branch ran.
  va_copy(again, args);
  int needed = vsnprintf(buffer, sizeof(buffer), format, args);
  if (needed >= 0) {
    // needed excludes the terminating NUL: 127 characters still fit the 128 bytes, while 128 take
    // the second pass. A negative result is a formatting error and leaves s as it was.
    if (static_cast<size_t>(needed) < sizeof(buffer)) {
      s.append(buffer, static_cast<size_t>(needed));
    } else {
      std::string big(static_cast<size_t>(needed) + 1, '\0');
      int written = vsnprintf(&big[0], big.size(), format, again);
      if (written >= 0) s.append(big.data(), static_cast<size_t>(std::min(written, needed)));
    }
  }
  va_end(again);
}

std::string stringFormatV(const char* format, va_list args) {
  std::string s;
  stringFormatAppendV(s, format, args);
  return s;
}

std::string stringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = stringFormatV(format, args);
  va_end(args);
  return s;
}

void stringFormatAppend(std::string& s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  stringFormatAppendV(s, format, args);
  va_end(args);
}

void timeFormatAppend(std::string& s, const char* format, const struct tm* t) {
  struct tm now;
  if (!t) {
    time_t seconds = time(nullptr);
    localtime_r(&seconds, &now);
    t = &now;
  }
  char small[42];
  // strftime returns 0 both when the text does not fit and when it is empty, so 0 here only means
  // that a larger buffer is worth a try.
  size_t n = strftime(small, sizeof(small), format, t);
  if (n > 0) {
    s.append(small, n);
    return;
  }
  // The second buffer grows with the format, five bytes for each of its characters. An empty
  // format makes it empty, and the check below returns before &big[0] is handed to strftime with
  // no room. If this pass yields 0 too, s stays unchanged.
  std::string big(strlen(format) * 5, '\0');
  if (big.empty()) return;
  n = strftime(&big[0], big.size(), format, t);
  if (n > 0) s.append(big.data(), n);
}

std::string timeFormat(const char* format, const struct tm* t) {
  std::string s;
  timeFormatAppend(s, format, t);
  return s;
}

void pathFormatAppend(std::string& path, const char* format, ...) {
  // An empty path gets no slash, so a relative name does not turn into an absolute one.
  if (!path.empty() && path.back() != '/') path += '/';
  va_list args;
  va_start(args, format);
  stringFormatAppendV(path, format, args);
  va_end(args);
}

// ---- Text -------------------------------------------------------------------------------------------------

static inline bool isSpace(char c) {
  // The cast matters: isspace is undefined for negative values other than EOF, which bytes above
  // 0x7F become where char is signed.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool equalsIgnoreCase(const char* a, const char* b) {
  // Null compares like an empty string, so two nulls are equal.
  if (!a) a = "";
  if (!b) b = "";
  while (*a && *b) {
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
      return false;
    ++a;
    ++b;
  }
  // The loop stops at the end of the shorter text, so the two are equal only if both ended: "ab"
  // against "ABC" compares NUL with 'C' and gives false.
  return *a == *b;
}

std::string lowerCase(const std::string& text) {
  std::string s(text);
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& text, bool leading, bool trailing) {
  size_t start = 0, end = text.size();
  if (leading)
    while (start < end && isSpace(text[start]))
      ++start;
  // The bound is start, not 0: for an all-blank text the leading pass has already moved start to
  // the end, and the length below must not become negative.
  if (trailing)
    while (end > start && isSpace(text[end - 1]))
      --end;
  return text.substr(start, end - start);
}

std::string stringSubstitute(const std::string& text, const std::string& search,
                             const std::string& replacement, size_t maxCount) {
  // An empty search string would be found at the same position again and again, and with maxCount
  // 0 the loop would not end.
  if (search.empty()) return text;
  std::string result;
  size_t from = 0, count = 0;
  while (maxCount == 0 || count < maxCount) {
    size_t at = text.find(search, from);
    if (at == std::string::npos) break;
    result.append(text, from, at - from);
    result += replacement;
    // The search resumes behind the match in the original text, so replacements are not searched
    // again and matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
    from = at + search.size();
    ++count;
  }
  result.append(text, from, std::string::npos);
  return result;
}

bool keyAndValue(const std::string& line, std::string& key, std::string& value, char separator) {
  size_t at = line.find(separator);
  if (at == std::string::npos) return false;
  // The key is trimmed on both sides, the value only in front: " a = b " gives "a" and "b " with
  // its trailing space. Without a separator both outputs keep their old contents; with an empty
  // key they are overwritten although the result is false.
  key = trim(line.substr(0, at));
  value = trim(line.substr(at + 1), true, false);
  return !key.empty();
}

bool nextPart(const char*& cursor, std::string& part, char separator, bool stopAtLineEnd) {
  // The end of text is tested before a part is split off, so "a,,b" yields "a", "" and "b", but
  // "a," yields just "a" and no empty part after it.
  if (!cursor || !*cursor) return false;
  const char* p = cursor;
  while (*p && *p != separator && !(stopAtLineEnd && (*p == '\r' || *p == '\n')))
    ++p;
  part.assign(cursor, static_cast<size_t>(p - cursor));
  // Only a separator is consumed: the caller sees the line end (or the end of text) next.
  cursor = (*p == separator) ? p + 1 : p;
  return true;
}

std::string valueForKey(const std::string& text, const std::string& key) {
  std::string marker = key + "=";
  size_t at = text.find(marker);
  // An absent key and a key with an empty value give the same result, so callers cannot tell them
  // apart.
  if (at == std::string::npos) return std::string();
  at += marker.size();
  size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string addressForKey(const std::string& text, const std::string& key) {
  std::string value = valueForKey(text, key);
  return value.empty() ? std::string("0.0.0.0") : value;
}

std::string shellQuote(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  // Inside single quotes the shell treats every character but the single quote literally, so that
  // is the one character needing work: it's becomes 'it'"'"'s'.
  for (char c : text) {
    // Close the quoted word, add a double-quoted single quote, reopen.
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

static int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexToBinary(const std::string& text, bool spacesAllowed, size_t maxBytes) {
  std::string bytes;
  int pending = -1; // high nibble waiting for its partner
  for (char c : text) {
    // The limit is checked before each character, so text after the last wanted byte is not looked
    // at, whatever it holds; 0 means no limit.
    if (maxBytes > 0 && bytes.size() >= maxBytes) break;
    if (c == '-' || c == ':' || (spacesAllowed && c == ' ')) {
      // "0:4" style: a lone digit before a separator is a whole byte.
      if (pending >= 0) bytes += static_cast<char>(pending);
      pending = -1;
      continue;
    }
    int v = hexDigitValue(c);
    // Any other character ends the parsing without an error; the bytes completed so far are
    // returned.
    if (v < 0) break;
    if (pending < 0) {
      pending = v;
    } else {
      // The first digit is the high half: "4B" leaves 4 pending, then gives (4 << 4) | 11 = 0x4B.
      bytes += static_cast<char>((pending << 4) | v);
      pending = -1;
    }
  }
  return bytes;
}

std::string binaryToHex(const std::string& bytes, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Bytes are taken as unsigned so that b >> 4 stays within 0 to 15 and can index digits.
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return hex;
}

uint64_t macAddressFromText(const std::string& text) {
  std::string bytes = hexToBinary(text, false, 6);
  // 0 is the failure value, so an all-zero address cannot be told from unreadable text.
  if (bytes.size() != 6) return 0;
  uint64_t mac = 0;
  for (unsigned char b : bytes)
    mac = (mac << 8) | b;
  return mac;
}

// ---- descriptors ----------------------------------------------------------------------------------------

void openStandardDescriptors() {
  // The ascending order is needed: open returns the lowest free number, which is fd only if all
  // lower ones are taken. Descriptors that are already open are left alone.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as all below it are open by now.
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // Covers the case that open returned another number after all: the descriptor is copied to its
    // place and the spare one closed.
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// ---- URLs -------------------------------------------------------------------------------------------------

static void setOut(std::string* out, const std::string& value) {
  if (out) *out = value;
}

void splitUrl(const char* url, std::string* scheme, std::string* hostPart, std::string* path,
              std::string* user, std::string* password) {
  std::string rest = nonNull(url);
  std::string theScheme, theUser, thePassword;
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    theScheme = rest.substr(0, colon);
    size_t p = colon + 1;
    while (p < rest.size() && rest[p] == '/')
      ++p;
    rest.erase(0, p);
    // User info belongs to the authority: an '@' in the path, query or fragment is no separator.
    size_t at = rest.find('@');
    // find_first_of returns npos, the largest size_t, when there is no delimiter; the comparison
    // is then false and the '@' counts.
    if (at != std::string::npos && at > rest.find_first_of("/?#")) at = std::string::npos;
    if (at != std::string::npos) {
      std::string credentials = rest.substr(0, at);
      size_t pwColon = credentials.find(':');
      if (pwColon != std::string::npos) {
        theUser = credentials.substr(0, pwColon);
        thePassword = credentials.substr(pwColon + 1);
      } else {
        theUser = credentials;
      }
      rest.erase(0, at + 1);
    }
  }
  size_t split = rest.find('/');
  if (split == std::string::npos) split = rest.find('?');
  std::string theHost, thePath;
  if (split == std::string::npos) {
    theHost = rest;
  } else {
    theHost = rest.substr(0, split);
    thePath = rest.substr(split);
    // A query directly after the host gets a root path: "host?q=1" gives the path "/?q=1".
    if (thePath[0] == '?') thePath.insert(0, 1, '/');
  }
  setOut(scheme, theScheme);
  setOut(hostPart, theHost);
  setOut(path, thePath);
  setOut(user, theUser);
  setOut(password, thePassword);
}

bool splitHostPort(const char* hostPart, std::string* host, uint16_t* port) {
  std::string text = nonNull(hostPart);
  size_t colon = std::string::npos;
  if (!text.empty() && text[0] == '[') {
    // IPv6 literal: its own colons are inside the brackets.
    size_t close = text.find(']');
    // The port colon is looked for only behind the bracket, so "[::1]:80" gives host "[::1]",
    // brackets kept, and port 80. Without a closing bracket the whole text is taken as the host.
    if (close != std::string::npos) colon = text.find(':', close);
  } else {
    colon = text.find(':');
  }
  if (colon == std::string::npos) {
    setOut(host, text);
    return true;
  }
  setOut(host, text.substr(0, colon));
  size_t p = colon + 1;
  unsigned long value = 0;
  bool any = false;
  // Testing value before each further digit keeps it from overflowing: it stops growing once past
  // 65535, so it cannot exceed 655359. Digits left over then make the final check fail.
  while (p < text.size() && text[p] >= '0' && text[p] <= '9' && value <= 65535) {
    value = value * 10 + static_cast<unsigned long>(text[p] - '0');
    any = true;
    ++p;
  }
  // A number beyond 16 bits is no port: leave the caller's default.
  if (any && value <= 65535 && port) *port = static_cast<uint16_t>(value);
  // An empty port is the default one; anything else must be a port number, whole.
  return p == text.size() && (!any || (value >= 1 && value <= 65535));
}

// ---- Lines and files --------------------------------------------------------------------------------------

bool readLine(FILE* file, std::string& line) {
  static const size_t chunkSize = 1022;
  line.clear();
  // getc_unlocked does no locking of its own, so the stream is locked once for the whole line, and
  // each way out of the loop must reach funlockfile.
  flockfile(file);
  bool lineEnd = false;
  bool failed = false;
  while (!lineEnd) {
    // One chunk: up to chunkSize bytes, ending early after a '\n'.
    size_t got = 0;
    bool eof = false;
    size_t chunkStart = line.size();
    while (got < chunkSize) {
      int c = getc_unlocked(file);
      if (c == EOF) {
        eof = true;
        break;
      }
      line += static_cast<char>(c);
      ++got;
      if (c == '\n') break;
    }
    // EOF stands for both the end of the file and a read error; ferror tells them apart. After an
    // error the result is false even if line already holds some bytes.
    if (eof && ferror(file)) {
      failed = true;
      break;
    }
    if (got > 0) {
      char last = line.back();
      if (last == '\n') {
        line.pop_back();
        if (line.size() > chunkStart && line.back() == '\r') line.pop_back();
        lineEnd = true;
      } else if (last == '\r') {
        line.pop_back();
        lineEnd = true;
      }
    }
    if (eof) break;
  }
  funlockfile(file);
  if (failed) return false;
  // An empty line counts as a line: "a\n\nb" gives "a", "", "b" and then false. The last line
  // needs no newline.
  return lineEnd || !line.empty();
}

bool readFirstLine(const std::string& path, std::string& line) {
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return false;
  std::string first;
  bool ok = readLine(file, first);
  fclose(file);
  if (!ok) return false;
  line = trim(first);
  return true;
}

bool readWhole(FILE* file, std::string& text) {
  text.clear();
  char buffer[1023];
  while (true) {
    size_t n = fread(buffer, 1, sizeof(buffer), file);
    text.append(buffer, n);
    // fread returns less than asked for only at the end of the file or on an error, and the ferror
    // check below decides which it was.
    if (n < sizeof(buffer)) break;
  }
  return !ferror(file);
}

// A failed call that left errno at 0 must still report a failure.
static ErrorPtr errnoOr(int fallback) {
  // Reads errno at once, so it has to be called before any close or fclose, which may overwrite
  // the cause.
  int e = errno;
  return SysError::fromCode(e != 0 ? e : fallback);
}

ErrorPtr readFile(const std::string& path, std::string& text) {
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return errnoOr(EIO);
  // Cleared so that a stale value from an earlier call is not reported as the reason for a failed
  // read.
  errno = 0;
  bool ok = readWhole(file, text);
  ErrorPtr err;
  if (!ok) err = errnoOr(EIO);
  fclose(file);
  return err;
}

ErrorPtr readRegularFile(const std::string& path, size_t maxBytes, std::string& text) {
  text.clear();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errnoOr(EIO);
  struct stat st;
  ErrorPtr err;
  if (fstat(fd, &st) != 0) {
    err = errnoOr(EIO);
  } else if (!S_ISREG(st.st_mode)) {
    err = SysError::fromCode(EINVAL);
  } else {
    // One byte more than allowed tells a file that is too large, even one that grows meanwhile.
    char buffer[4096];
    while (true) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errnoOr(EIO);
        break;
      }
      if (n == 0) break;
      if (text.size() + static_cast<size_t>(n) > maxBytes) {
        err = SysError::fromCode(EFBIG);
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (!Error::isOK(err)) text.clear();
  return err;
}

ErrorPtr writeFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errnoOr(EIO);
  if (!text.empty()) {
    errno = 0;
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) != text.size()) {
      // A partial write leaves errno alone; the usual cause is a full device.
      ErrorPtr err = n < 0 ? errnoOr(EIO) : SysError::fromCode(ENOSPC);
      close(fd);
      return err;
    }
  }
  // Some file systems report a delayed write error only on close, so its result counts as part of
  // the write.
  if (close(fd) != 0) return errnoOr(EIO);
  return ErrorPtr();
}

static bool writeAll(int fd, const char* data, size_t length) {
  // write may take fewer bytes than offered; the loop continues behind those taken and simply
  // repeats a call interrupted by a signal. On failure errno is always nonzero, which the callers
  // turn into their error.
  while (length > 0) {
    errno = 0;
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == 0) errno = EIO;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

ErrorPtr replaceFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary name starts with a dot: a scan of the directory (the alert fetch, cron) never
  // takes a half-written or orphaned temporary file for a real entry.
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  // For "/etc/foo" this is "/etc/.foo.tmpXXXXXX", and mkostemp fills in the X's. It must stay in
  // the target's directory, because rename works only within one file system.
  std::string temp = path.substr(0, base) + "." + path.substr(base) + ".tmpXXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return errnoOr(EIO);
  // The order of the steps below carries the guarantee: contents and mode are set and synced
  // before rename puts them under the real name. Each step runs only if the ones before it
  // succeeded, and the descriptor is closed exactly once.
  ErrorPtr err;
  // fchmod, not the open mode: the umask must not change the mode the caller asked for.
  if (!writeAll(fd, text.data(), text.size()) || fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    err = errnoOr(EIO);
    close(fd);
  } else if (close(fd) != 0) {
    err = errnoOr(EIO);
  } else if (rename(temp.c_str(), path.c_str()) != 0) {
    err = errnoOr(EIO);
  }
  // Whichever step failed, path itself has not been touched; only the temporary file has to go.
  if (err) {
    unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable; a directory that cannot be synced still holds a complete file.
  std::string dir =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return ErrorPtr();
}

// ---- Hashes -----------------------------------------------------------------------------------------------

uint32_t fnv1a32(const void* data, size_t length, uint32_t hash) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    // XOR before multiply is the FNV-1a order; swapping the two gives different hashes. The
    // product wraps modulo 2^32 by design, and passing an earlier result as hash continues it over
    // further data.
    hash ^= p[i];
    hash *= 16777619u;
  }
  return hash;
}

namespace {
// Tables for the reflected polynomial, eight bytes per step ("slicing by 8"): the same result as
// the bit-by-bit definition, several times faster, which matters for the read-back of large
// downloads. entries[0] is the classic byte table; entries[k][b] is the CRC state after byte b
// followed by k zero bytes.
struct Crc32Tables {
  uint32_t entries[8][256] = {};
  constexpr Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      // Runs the eight bits of one byte through the polynomial, lowest bit first. For i = 128,
      // seven shifts leave 1, and the eighth step gives 0xEDB88320.
      uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit)
        c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
      entries[0][i] = c;
    }
    // Each row takes the row before it one zero byte further, so row 0 must be complete and the
    // rows have to be filled in rising order.
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i)
        entries[k][i] = (entries[k - 1][i] >> 8) ^ entries[0][entries[k - 1][i] & 0xFFu];
  }
};
// As a constexpr object the tables are computed at compile time, so crc32 works even during static
// initialisation and needs no locking.
constexpr Crc32Tables crcTables;

inline uint32_t littleEndian32(const unsigned char* p) {
  // Put together from single bytes, so p needs no alignment and the host's byte order does not
  // matter: 01 02 03 04 gives 0x04030201.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
} // namespace

uint32_t crc32(const void* data, size_t length, uint32_t previous) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const auto& t = crcTables.entries;
  // Undoes the inversion applied on return, which is what lets a result be passed back in to
  // continue. With previous 0 the state starts as 0xFFFFFFFF; with length 0 the function returns
  // previous.
  uint32_t crc = ~previous;
  for (; length >= 8; p += 8, length -= 8) {
    uint32_t low = crc ^ littleEndian32(p);
    uint32_t high = littleEndian32(p + 4);
    // The row is the number of bytes that still follow within the block: the first byte, lowest in
    // low, has seven after it and uses t[7], the last one t[0]. The old CRC is 32 bits wide and so
    // is mixed into the first four bytes only.
    crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
          t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^ t[1][(high >> 16) & 0xFFu] ^ t[0][high >> 24];
  }
  // Takes the up to seven bytes left over: 13 bytes make one step of eight and five single ones.
  for (; length > 0; ++p, --length)
    crc = t[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

// ---- files in world-writable directories

namespace {

constexpr unsigned renameExchange = 1u << 1; // RENAME_EXCHANGE of renameat2; not every C library names it

// "<dir>/.<name>.": fresh names beside a path are dot files, which directory scans skip.
std::string besidePrefix(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + ".";
}

std::string randomSuffix() {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Unguessable names only spare retries: O_EXCL is what keeps a planted name out.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bits = static_cast<uint64_t>(now.tv_nsec) * 2654435761u ^ static_cast<uint64_t>(getpid()) << 32;
  }
  return stringFormat("%012llx", static_cast<unsigned long long>(bits & 0xFFFFFFFFFFFFull));
}

// A new file under a fresh name beside `path`; a name someone else took is passed over.
int createBeside(const std::string& path, mode_t mode, std::string& temp) {
  for (int attempt = 0; attempt < 16; attempt++) {
    temp = besidePrefix(path) + randomSuffix();
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Renames `temp` over `path`. A directory cannot be renamed over: it is exchanged with `temp`,
// which leaves it at the fresh name; where the file system cannot exchange, it is first moved
// over an empty directory of ours.
ErrorPtr putInPlace(const std::string& temp, const std::string& path) {
  for (int attempt = 0; attempt < 4; attempt++) {
    if (rename(temp.c_str(), path.c_str()) == 0) return ErrorPtr();
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return errnoOr(EIO);
    if (syscall(SYS_renameat2, AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), renameExchange) == 0) {
      LOG(LOG_ERR, "Moved the directory at %s aside to %s", path.c_str(), temp.c_str());
      return ErrorPtr();
    }
    if (errno == ENOENT) continue; // gone meanwhile
    if (errno != EINVAL && errno != ENOSYS) return errnoOr(EIO);
    std::string aside = besidePrefix(path) + "XXXXXX";
    if (!mkdtemp(&aside[0])) return errnoOr(EIO);
    if (rename(path.c_str(), aside.c_str()) == 0) {
      LOG(LOG_ERR, "Moved the directory at %s aside to %s", path.c_str(), aside.c_str());
    } else {
      int e = errno;
      rmdir(aside.c_str());
      if (e == EBUSY) return SysError::fromCode(e);
    }
  }
  return SysError::fromCode(EEXIST);
}

} // namespace

ErrorPtr createFileAnew(const std::string& path, mode_t mode, int& fd, const std::string& text) {
  fd = -1;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
      !(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1))
    LOG(LOG_ERR, "Replacing %s: not a regular file of root's with one link", path.c_str());
  std::string temp;
  int created = createBeside(path, mode, temp);
  if (created < 0) return errnoOr(EIO);
  errno = 0;
  ErrorPtr err = writeAll(created, text.data(), text.size()) ? putInPlace(temp, path) : errnoOr(ENOSPC);
  if (!Error::isOK(err)) {
    close(created);
    unlink(temp.c_str());
    return err;
  }
  fd = created;
  return ErrorPtr();
}

ErrorPtr writeFileAnew(const std::string& path, const std::string& text, mode_t mode) {
  int fd;
  ErrorPtr err = createFileAnew(path, mode, fd, text);
  if (Error::isOK(err) && close(fd) != 0) err = errnoOr(EIO);
  return err;
}

void removeIfStill(const std::string& path, int fd) {
  struct stat mine, there;
  if (fstat(fd, &mine) == 0 && lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
      mine.st_ino == there.st_ino)
    unlink(path.c_str());
}

bool isTrustedFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int openTrustedFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) LOG(LOG_ERR, "Not trusting %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  if (!isTrustedFile(fd)) {
    LOG(LOG_ERR, "Not trusting %s: not a regular file of root's with one link, writable by root alone", path.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

// `read` on the stream of a trusted file; false for an untrusted or missing one.
template <class Read> static bool readTrusted(const std::string& path, Read read) {
  int fd = openTrustedFile(path);
  if (fd < 0) return false;
  // Once fdopen succeeds the stream owns fd and fclose closes both; only when it fails must fd be
  // closed by hand.
  FILE* file = fdopen(fd, "r");
  if (!file) {
    close(fd);
    return false;
  }
  bool ok = read(file);
  fclose(file);
  return ok;
}

bool readTrustedFirstLine(const std::string& path, std::string& line) {
  // Reads into a local string so that line keeps its old contents when the file is refused,
  // missing or empty.
  std::string first;
  if (!readTrusted(path, [&first](FILE* file) { return readLine(file, first); })) return false;
  line = trim(first);
  return true;
}

} // namespace qz7
