// The Objective-C layer's own parts that need no window server: strings both ways, the
// delegate class and reading a reply's userInfo, on the real runtime and Foundation.

#include "shim/platform_objc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The sanitizers see into our code only. The Objective-C runtime and Foundation keep their
// tables to the end of the process, and take their own two locks in either order while a
// class initializes; neither is a fault of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libobjc.so\nleak:libgnustep-base.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n";
}

namespace shim {
namespace {

using objc::cls;
using objc::id;
using objc::sel;
using objc::send;
using objc::String;

// Foundation autoreleases what its class methods return; a pool per test collects it.
class ShimObjc : public testing::Test {
 private:
  const objc::Pool pool;
};

TEST_F(ShimObjc, TextSurvivesTheTripThroughNSString) {
  const std::string cases[] = {"", "Work", "\xC3\x84rger \xE2\x9C\x93 \xE5\xB7\xA5\xE4\xBD\x9C",
                               std::string("a\0b", 3), std::string(5000, 'x')};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    const String string(text);
    EXPECT_EQ(to_text(string.get()), text);
  }
}

TEST_F(ShimObjc, OnlyStringsHaveText) {
  EXPECT_EQ(to_text(nullptr), std::nullopt);
  const id object = send<"new">(cls<"NSObject">());
  EXPECT_EQ(to_text(object), std::nullopt);
  objc::release(object);
}

TEST_F(ShimObjc, ReplyReadsUserInfoEntries) {
  const UserInfoReply none(nullptr);
  EXPECT_FALSE(none.has_user_info());
  EXPECT_EQ(none.entry("pid"), std::nullopt);

  const String key("pid"), value("4242");
  const id user_info = send<"dictionaryWithObject:forKey:", id, id, id>(cls<"NSDictionary">(),
                                                                        value.get(), key.get());
  const UserInfoReply note(user_info);
  EXPECT_TRUE(note.has_user_info());
  EXPECT_EQ(note.entry("pid"), "4242");
  EXPECT_EQ(note.entry("do"), std::nullopt);
  EXPECT_EQ(note.entry("PID"), std::nullopt);
}

TEST_F(ShimObjc, DelegateClassIsBuiltOnceWithItsFiveMethods) {
  std::vector<objc::Class> seen(8);
  std::vector<std::thread> threads;
  for (objc::Class& c : seen) threads.emplace_back([&c] { c = delegate_class(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<objc::Class>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], objc::objc_getClass("CorvaneShimDelegate"));

  const std::string reopen = std::string(1, objc::BOOL_ENCODING) + "@:@" + objc::BOOL_ENCODING;
  struct Case {
    const char* selector;
    std::string types;
  };
  const Case cases[] = {{"applicationDidFinishLaunching:", "v@:@"},
                        {"applicationDidBecomeActive:", "v@:@"},
                        {"applicationShouldHandleReopen:hasVisibleWindows:", reopen},
                        {"applicationShouldTerminate:", "Q@:@"},
                        {"reply:", "v@:@"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const objc::Method method =
        objc::class_getInstanceMethod(delegate_class(), objc::sel_registerName(c.selector));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(std::string(objc::method_getTypeEncoding(method)), c.types);
  }
}

// Foundation is in its multithreaded mode once the platform has started its first thread,
// and was not before (in a fresh process: a death test's child runs this test alone).
TEST_F(ShimObjc, FirstThreadPutsFoundationIntoMultithreadedMode) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const auto spawn_and_ask = [] {
    const auto multithreaded = [] {
      return send<"isMultiThreaded", objc::BOOL>(cls<"NSThread">());
    };
    const bool before = multithreaded();
    ObjcPlatform os;
    os.spawn_detached([] {});
    const bool after = multithreaded();
    std::_Exit(before ? 2 : after ? 0 : 1);
  };
  EXPECT_EXIT(spawn_and_ask(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace shim
