/*
 * Checks duration parsing on its own, then whole command lines with their values, defaults and
 * refusals.
 */
#include "cmd/quarlex-explorer/args.h"

#include <gtest/gtest.h>

#include "internal/options/options.h"

namespace quarlex::explorercmd {
namespace {

using namespace std::chrono_literals;

TEST(ExplorerArgs, Durations) {
  struct Case {
    const char* text;
    // Empty means that the text must be refused.
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {{"10s", 10s},  {"1m30s", 90s}, {"500ms", 500ms}, {"2h", 2h},
                        {"1.5s", 1500ms}, {"", {}},    {"10", {}},       {"5x", {}},
                        {"s", {}},     {"-1s", {}},    {"1m 2s", {}}};
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(*d, *c.want) << c.text;
    } else {
      EXPECT_FALSE(d) << c.text;
    }
  }
}

TEST(ExplorerArgs, OptionsAndErrors) {
  // Mixes "-name=value" with "-name value"; the boolean -trustproxy takes no value, so the next
  // word is a new option.
  auto o = parseArgs({"-rpc=http://127.0.0.1:1/", "-rpctimeout", "3s", "-apirate=2.5", "-apiburst", "7",
                      "-trustproxy", "-listen", "127.0.0.1:0", "-poll=100ms"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->rpctimeout, 3s);
  EXPECT_EQ(o->apirate, 2.5);
  EXPECT_EQ(o->apiburst, 7);
  EXPECT_TRUE(o->trustproxy);
  EXPECT_EQ(o->poll, 100ms);
  auto d = parseArgs({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rpc, "http://127.0.0.1:7741/");
  EXPECT_EQ(d->listen, "127.0.0.1:8090");
  // This default comes from the Options initializer, not from the flag's registration.
  EXPECT_EQ(d->rpctimeout, 10s);
  EXPECT_FALSE(parseArgs({"stray"}));
  // Digits outside ASCII are not accepted as a number.
  EXPECT_FALSE(parseArgs({"-apiburst=١٢"}));
  EXPECT_FALSE(parseArgs({"-nosuch"}));
  // Help comes back as an error that callers can tell apart.
  EXPECT_TRUE(parseArgs({"-h"}).error().Is(options::ErrHelp));
}

}  // namespace
}  // namespace quarlex::explorercmd
