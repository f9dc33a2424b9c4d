// SPDX-License-Identifier: ISC
#include "runtimelibrary.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qz7;

namespace {

struct Table {
  int value;
};

std::atomic<int> loads{0};

bool loadsSlowly(Table& t, std::string&) {
  loads++;
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the other threads arrive meanwhile
  t.value = 42;
  return true;
}

bool fails(Table& t, std::string& error) {
  loads++;
  t.value = 1; // half filled: never handed out
  error = "cannot load libqz7none.so.1: not found";
  return false;
}

} // namespace

TEST(LoadOnce, LoadsOnceForAllThreadsAndSharesTheTable) {
  loads = 0;
  LoadOnce<Table> api(loadsSlowly);
  std::vector<const Table*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); i++)
    threads.emplace_back([&, i] { seen[i] = api.get(nullptr); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(loads, 1);
  for (const Table* t : seen) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, seen[0]);
    EXPECT_EQ(t->value, 42);
  }
  std::string error = "untouched";
  EXPECT_EQ(api.get(&error), seen[0]);
  EXPECT_EQ(error, "untouched") << "success gives no reason";
}

TEST(LoadOnce, AFailureIsKeptForEveryLaterCaller) {
  loads = 0;
  LoadOnce<Table> api(fails);
  for (int i = 0; i < 2; i++) {
    std::string error;
    EXPECT_EQ(api.get(&error), nullptr);
    EXPECT_EQ(error, "cannot load libqz7none.so.1: not found");
  }
  EXPECT_EQ(api.get(nullptr), nullptr);
  EXPECT_EQ(loads, 1) << "a failed load is not tried again";
}
