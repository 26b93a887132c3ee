/*
 * Checks that an RPC error keeps its code and message through wrapping, and that matching text
 * alone does not make one.
 */
#include "internal/rpcerror/rpcerror.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace quarlex::rpcerror {
namespace {

TEST(RPCError, FoundAgainThroughWrapping) {
  auto made = MakeRPCError(-14, "wrong: passphrase");
  EXPECT_EQ(made.Message(), "rpc error -14: wrong: passphrase");
  auto r = AsRPCError(base::Errorf("a: %w", base::Errorf("b: %w", made)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, -14);
  EXPECT_EQ(r->Message, "wrong: passphrase");
  // Zero code and empty message still count as an error: presence is told by the optional, not by
  // the values.
  auto zero = AsRPCError(MakeRPCError({0, ""}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Code, 0);
  EXPECT_EQ(zero->Message, "");
  // The same text without the mark is no node error.
  EXPECT_FALSE(AsRPCError(base::Error::New("rpc error 5: x")));
  EXPECT_FALSE(AsRPCError(base::Errorf("rpc error -1: %s", "x")));
}

}  // namespace
}  // namespace quarlex::rpcerror
