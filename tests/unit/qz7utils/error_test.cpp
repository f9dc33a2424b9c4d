// SPDX-License-Identifier: ISC
#include "error.hpp"
#include "result.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace qz7;

// Builds errors through the factories of several domains and checks their text, codes, domains and
// status queries, then the reference counting under the handles and the Result type that carries a
// value or an error. Descriptions have the form "message (domain:code)". An empty ErrorPtr stands
// for success throughout, which is why the queries are also tried on empty handles. The counting
// tests watch an object during its own destruction.
TEST(ErrorDescription, FormatsMessageDomainAndCode) {
  // The system's text for code 2 is appended to the given context.
  ErrorPtr sys = SysError::fromCode(2, "open file: ");
  ASSERT_TRUE(sys);
  EXPECT_STREQ("open file: No such file or directory (System:2)", sys->descriptionText());

  ErrorPtr web = WebError::forStatus(404, "not found");
  ASSERT_TRUE(web);
  EXPECT_STREQ("not found (WebError:404)", web->descriptionText());

  // An error without a message shows "Error" in its place.
  ErrorPtr plain(new Error(5));
  EXPECT_STREQ("Error (Error_baseClass:5)", plain->descriptionText());

  ErrorPtr text = TextError::withText("bad %s", "input");
  EXPECT_EQ(1, text->code());
  EXPECT_STREQ("bad input (TextError:1)", text->descriptionText());
}

TEST(ErrorDescription, FormattedMessageHasNoLengthLimit) {
  std::string longText(500, 'x');
  ErrorPtr e = TextError::withText("%s", longText.c_str());
  EXPECT_EQ(longText + " (TextError:1)", e->descriptionText());
}

TEST(ErrorDescription, TextOfEmptyHandleIsNone) {
  EXPECT_EQ("<none>", Error::textOf(ErrorPtr()));
  EXPECT_EQ("x (Error_baseClass:3)", Error::textOf(makeError(3, "x")));
}

TEST(ErrorDescription, MessageChangesRefreshTheCachedDescription) {
  ErrorPtr e = makeError(7, "value missing");
  EXPECT_STREQ("value missing (Error_baseClass:7)", e->descriptionText()); // fills the cache
  // Changing the message must discard the cached description, or the next call would return the
  // text from before the change.
  e->prependMessage("reading %s: ", "config");
  EXPECT_STREQ("reading config: value missing (Error_baseClass:7)", e->descriptionText());
  e->setMessageFormatted("replaced %d", 42);
  EXPECT_STREQ("replaced 42 (Error_baseClass:7)", e->descriptionText());
}

TEST(ErrorStatus, IsOKForEmptyHandleAndCodeZero) {
  EXPECT_TRUE(Error::isOK(ErrorPtr()));
  // A set handle with code 0 also counts as success, so testing the handle alone is not the same
  // as isOK.
  EXPECT_TRUE(Error::isOK(makeError(0, "fine")));
  EXPECT_FALSE(Error::isOK(makeError(1, "bad")));
  EXPECT_FALSE(Error::isOK(SysError::fromCode(EIO)));
}

TEST(ErrorStatus, DomainAndMatches) {
  // Both errors have code 5, so only the domain can tell them apart.
  ErrorPtr sys = SysError::fromCode(5);
  ErrorPtr web = WebError::forStatus(5, "odd");
  EXPECT_TRUE(Error::hasDomain(sys, "System"));
  // Domains are compared whole; a matching beginning is not enough.
  EXPECT_FALSE(Error::hasDomain(sys, "Syst"));
  EXPECT_FALSE(Error::hasDomain(ErrorPtr(), "System"));

  // A null domain matches any domain with the same code.
  EXPECT_TRUE(Error::matches(sys, nullptr, 5));
  EXPECT_TRUE(Error::matches(web, nullptr, 5));
  EXPECT_FALSE(Error::matches(web, nullptr, 6));
  EXPECT_TRUE(Error::matches(web, "WebError", 5));
  EXPECT_FALSE(Error::matches(web, "System", 5));
  // An empty handle matches nothing, not even with the null domain that accepts any other error of
  // that code.
  EXPECT_FALSE(Error::matches(ErrorPtr(), nullptr, 5));
}

TEST(ErrorFactories, EmptyHandleForZeroValues) {
  // Cleared first, because an earlier call may have left a value in errno, and fromErrno gives an
  // empty handle only for 0.
  errno = 0;
  EXPECT_FALSE(SysError::fromErrno("call failed: "));
  EXPECT_FALSE(SysError::fromCode(0, "x"));
  EXPECT_FALSE(WebError::forStatus(0, "none"));
}

TEST(ErrorFactories, FromErrnoReadsErrnoAndJoinsContextWithoutSeparator) {
  errno = ENOENT;
  ErrorPtr e = SysError::fromErrno("open:");
  ASSERT_TRUE(e);
  EXPECT_EQ(ENOENT, e->code());
  EXPECT_STREQ("open:No such file or directory", e->message());
  errno = EACCES;
  EXPECT_STREQ("Permission denied", SysError::fromErrno()->message());
}

namespace {
// Records the count it sees while being destroyed.
class Probe : public QZ7Obj {
  // Points to a variable of the test, which must outlive the probe because the destructor writes
  // to it.
  int32_t* seen_;

public:
  explicit Probe(int32_t* seen) : seen_(seen) {}
  // By this time the count has been replaced by the marker, and that is what gets recorded.
  ~Probe() override { *seen_ = refCount(); }
};
} // namespace

TEST(ObjectCounting, HandlesCountAndLastReleaseMarksDestruction) {
  int32_t seen = 0;
  // A new object starts with count 0 and belongs to no handle until the first Ptr takes it.
  Probe* raw = new Probe(&seen);
  EXPECT_EQ(0, raw->refCount());
  {
    Ptr<Probe> a(raw);
    EXPECT_EQ(1, raw->refCount());
    {
      Ptr<Probe> b = a;
      EXPECT_EQ(2, raw->refCount());
    }
    EXPECT_EQ(1, raw->refCount());
    EXPECT_EQ(0, seen); // still alive
  }
  // raw is dangling after the block, so only the recorded value may be looked at.
  EXPECT_EQ(QZ7Obj::destroyingMarker, seen);
  EXPECT_EQ(-4242, seen);
}

TEST(ObjectCounting, CopyOfObjectStartsUnowned) {
  int32_t seen = 0;
  Ptr<Probe> a(new Probe(&seen));
  // The copy lives on the stack and no handle refers to it, so it must not take over the count of
  // 1 from the original.
  Probe copy(*a);
  EXPECT_EQ(0, copy.refCount());
  EXPECT_EQ(1, a->refCount());
}

TEST(Result, CarriesTheValueOrTheErrorThatKeptIt) {
  Result<std::string> made(std::string("text"));
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE(made.error());
  EXPECT_EQ("text", *made);
  EXPECT_EQ(4u, made->size());

  Result<std::string> failed(makeError(7, "cannot"));
  ASSERT_FALSE(failed);
  EXPECT_STREQ("cannot (Error_baseClass:7)", failed.error()->descriptionText());
  EXPECT_EQ("fallback", failed.valueOr("fallback"));
  EXPECT_EQ("text", made.valueOr("fallback"));

  // value() on an rvalue hands the string over, so made is not read again after this.
  std::string moved = std::move(made).value();
  EXPECT_EQ("text", moved);
}
