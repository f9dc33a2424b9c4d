// SPDX-License-Identifier: ISC
#include "runtimelibrary.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qz7;

namespace {

// The loaders below fill it; callers get a pointer to one shared, constant instance.
struct Table {
  int value;
};

// Counts loader calls. Both tests use it, so each sets it to 0 first, and it is atomic because the
// loader runs in worker threads.
std::atomic<int> loads{0};

// The empty error returned at the end means success.
ErrorPtr loadsSlowly(Table& t) {
  loads++;
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the other threads arrive meanwhile
  t.value = 42;
  return ErrorPtr();
}

ErrorPtr fails(Table& t) {
  loads++;
  t.value = 1; // half filled: never handed out
  return makeError(1, "cannot load libqz7none.so.1: not found");
}

} // namespace

TEST(LoadOnce, LoadsOnceForAllThreadsAndSharesTheTable) {
  loads = 0;
  LoadOnce<Table> api(loadsSlowly);
  std::vector<const Table*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that is already full size, so the writes
  // need no lock.
  for (size_t i = 0; i < seen.size(); i++)
    threads.emplace_back([&, i] { seen[i] = api.get().valueOr(nullptr); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(loads, 1);
  for (const Table* t : seen) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, seen[0]);
    EXPECT_EQ(t->value, 42);
  }
  Result<const Table*> again = api.get();
  ASSERT_TRUE(again) << Error::textOf(again.error());
  EXPECT_EQ(*again, seen[0]);
  EXPECT_FALSE(again.error()) << "success gives no error";
}

TEST(LoadOnce, AFailureIsKeptForEveryLaterCaller) {
  loads = 0;
  LoadOnce<Table> api(fails);
  // Empty in the first round. Holding the first error keeps its address occupied, so the second
  // one cannot compare equal by reusing it.
  ErrorPtr first;
  for (int i = 0; i < 2; i++) {
    Result<const Table*> table = api.get();
    ASSERT_FALSE(table);
    EXPECT_STREQ(table.error()->descriptionText(), "cannot load libqz7none.so.1: not found (Error_baseClass:1)");
    EXPECT_NE(table.error(), first) << "each caller gets an error of its own (handles are not shared between threads)";
    first = table.error();
  }
  EXPECT_EQ(loads, 1) << "a failed load is not tried again";
}
