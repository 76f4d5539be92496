/*
 * Exercises the helpers that turn C++ failures into a return code plus an error text kept for each
 * thread, along with the UTF-8 check, string copies and array allocation. Many tests store or
 * provoke a failure and then read the text back through vornalis_last_error(). That text outlives
 * a single test, so the LastError tests run on fresh threads, while the Guard tests stay on the
 * runner's thread and put known texts in place between their checks.
 */
#include "lib/export_frame.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vornalis.h"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis::capi {
namespace {

// Copies the text, so that EXPECT_EQ compares characters and not addresses. It needs a non-null
// answer, so the slot-released case reads the raw pointer instead.
std::string frame_last_error() { return vornalis_last_error(); }

// Runs `f` on a fresh thread and waits for it.
template <class F>
void on_new_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(LastError, FreshThreadHasEmptyTextNotNull) {
  on_new_thread([] {
    const char* text = vornalis_last_error();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
  });
}

TEST(LastError, SuccessKeepsTextAndPointerSecondFailureReplacesIt) {
  on_new_thread([] {
    double out = 0.0;
    ASSERT_EQ(vornalis_iso_to_mjd(nullptr, 0, &out), kBadArgument);
    const char* first = vornalis_last_error();
    ASSERT_EQ(vornalis_iso_to_mjd("2020-01-01T00:00:00Z", 0, &out), kOk);
    EXPECT_EQ(vornalis_last_error(), first);  // same buffer: still valid, not cleared
    EXPECT_STREQ(first, "null pointer argument");
    // This failure may overwrite or replace the buffer, so `first` is not read from here on.
    ASSERT_EQ(vornalis_iso_to_mjd("2020-01-01T00:00:00Z", 7, &out), kBadArgument);
    EXPECT_EQ(frame_last_error(), "unknown time scale: 7 (expected 0=UTC, 1=TDB)");
  });
}

TEST(LastError, FailureOnOneThreadIsNotSeenByAnother) {
  on_new_thread([] {
    set_last_error("thread A");
    // The inner thread is joined before the outer check, so "thread B" has certainly been stored
    // by the time thread A reads its own text.
    on_new_thread([] {
      EXPECT_EQ(frame_last_error(), "");
      set_last_error("thread B");
    });
    EXPECT_EQ(frame_last_error(), "thread A");
  });
}

TEST(LastError, InteriorNulIsStoredAsUnknownError) {
  on_new_thread([] {
    // The explicit length 8 keeps the NUL and the four characters after it; a view made from the
    // literal alone would end at "bad".
    set_last_error(std::string_view("bad\0text", 8));
    EXPECT_EQ(frame_last_error(), "unknown error");
    set_last_error("");
    EXPECT_EQ(frame_last_error(), "");
  });
}

// A thread-local whose destructor runs after the thread's slot was released:
// created before the slot, so destroyed after it.
struct LateCaller {
  // Both pointers refer to locals of the test body, which outlive this object because the test
  // joins the thread.
  const char** seen = nullptr;
  std::int32_t* code = nullptr;
  ~LateCaller() {
    *seen = vornalis_last_error();
    double out = 0.0;
    *code = vornalis_iso_to_mjd(nullptr, 0, &out);  // a failure with nowhere to store it
  }
};

TEST(LastError, SlotReleasedAtThreadEndAnswersNull) {
  const char* seen = "not called";
  std::int32_t code = 0;
  on_new_thread([&] {
    // Has to stay ahead of set_last_error(): thread-locals die in reverse order of construction,
    // so with the two swapped the destructor would still find a live slot.
    thread_local LateCaller late;
    late.seen = &seen;
    late.code = &code;
    set_last_error("creates the slot after LateCaller");
  });
  // The join also waited for the thread-local destructors, so both values are written by now. The
  // same null argument gives kBadArgument while the slot exists.
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(code, kInternalStop);
}

TEST(Guard, CatchesEveryKindOfException) {
  const auto run = [](auto thrower) {
    return guard("vornalis_example", kInternalStop, [&]() -> std::int32_t {
      thrower();
      return kOk;
    });
  };
  EXPECT_EQ(run([] { internal_stop("stop"); }), kInternalStop);
  EXPECT_EQ(frame_last_error(), "panic in vornalis_example");
  // Cleared between cases because several expect the same text, and a check could otherwise pass
  // on what the previous case left.
  set_last_error("");
  EXPECT_EQ(run([] { throw std::bad_alloc(); }), kAllocationFailed);
  EXPECT_EQ(frame_last_error(), "allocation failed in vornalis_example");
  set_last_error("");
  EXPECT_EQ(run([] { throw std::bad_array_new_length(); }), kAllocationFailed);
  EXPECT_EQ(frame_last_error(), "allocation failed in vornalis_example");
  set_last_error("");
  // Named, so that no compiler reads the construction as a declaration.
  EXPECT_EQ(run([] { std::vector<double> too_many(std::numeric_limits<std::size_t>::max()); }), kAllocationFailed);
  // A count above max_size() makes the vector throw std::length_error, not bad_alloc, yet it is
  // reported as an allocation failure too.
  EXPECT_EQ(frame_last_error(), "allocation failed in vornalis_example");
  set_last_error("");
  EXPECT_EQ(run([] { throw 42; }), kInternalStop);
  EXPECT_EQ(frame_last_error(), "panic in vornalis_example");

  // The second argument is the code returned for failures other than allocation. std::length_error
  // derives from std::logic_error, so guard has to tell the two apart.
  EXPECT_EQ(guard("vornalis_versions", kBadArgument, []() -> std::int32_t { throw std::logic_error("x"); }),
            kBadArgument);
  EXPECT_EQ(frame_last_error(), "panic in vornalis_versions");
  EXPECT_EQ(guard("vornalis_versions", kBadArgument, []() -> std::int32_t { throw std::bad_alloc(); }),
            kAllocationFailed);
  int* none = guard_pointer("vornalis_make", []() -> int* { throw std::runtime_error("x"); });
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(frame_last_error(), "panic in vornalis_make");
  none = guard_pointer("vornalis_make", []() -> int* { throw std::bad_alloc(); });
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(frame_last_error(), "allocation failed in vornalis_make");

  // guard_silent swallows the exception without storing a text, so a failure during cleanup does
  // not hide the earlier error.
  set_last_error("before");
  guard_silent([] { internal_stop("while freeing"); });
  EXPECT_EQ(frame_last_error(), "before");
}

TEST(Guard, ReturnsTheBodysResultAndLeavesTheSlotAlone) {
  set_last_error("earlier failure");
  EXPECT_EQ(guard("vornalis_example", kInternalStop, [] { return kOk; }), kOk);
  EXPECT_EQ(frame_last_error(), "earlier failure");
}

TEST(Utf8, DescriptionsGiveTheLengthAndIndexOfTheBadSequence) {
  struct Case {
    std::string_view text;
    const char* problem;  // null when valid
  };
  // The reported length covers the bytes that could still begin a character: E2 82 before "A"
  // gives 2, while C0 can begin none and gives 1. Text that ends too early is called incomplete
  // instead. The literals are split before "A" because it would be read as another hex digit.
  const Case cases[] = {
      {"plain ascii", nullptr},
      {"\xc3\xa9t\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", nullptr},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // surrogate
      {"\xe2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    const auto problem = utf8_problem(c.text);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem) << c.text;
    } else {
      ASSERT_TRUE(problem) << c.problem;
      EXPECT_EQ(*problem, c.problem);
    }
  }
  const auto bad = utf8_argument("ok\xff", "iso");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid UTF-8 in iso: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_argument("fine", "iso").value(), "fine");
}

TEST(Strings, NewStringIsATerminatedCopyAndFreeAcceptsNull) {
  char* s = new_c_string("abc");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  vornalis_string_free(s);
  vornalis_string_free(nullptr);
  // An empty text still gets its own block for the terminator, so it is non-null and has to be
  // freed.
  char* empty = new_c_string("");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  vornalis_string_free(empty);
}

TEST(Arrays, ZeroAndOverflowingCountsGiveNull) {
  EXPECT_EQ(allocate_array<double>(0), nullptr);
  // About 2^62 elements of 8 bytes need about 2^65 bytes, more than a 64-bit size_t can hold, so
  // null is expected and not a block of a wrapped size.
  EXPECT_EQ(allocate_array<double>(std::numeric_limits<std::size_t>::max() / 4), nullptr);
  double* a = allocate_array<double>(3);
  ASSERT_NE(a, nullptr);
  std::free(a);
}

}  // namespace
}  // namespace vornalis::capi
