#include <gtest/gtest.h>

#include "sql/ast/ast.h"

namespace brevault::sql {
namespace {

TEST(AstTest, Placeholder) { EXPECT_EQ(NewNullLiteral()->String(), "NULL"); }

}  // namespace
}  // namespace brevault::sql
