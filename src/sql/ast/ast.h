#pragma once

// The whole syntax tree: every statement, expression node and clause record.
#include "sql/ast/expr.h"     // IWYU pragma: export
#include "sql/ast/node.h"     // IWYU pragma: export
#include "sql/ast/select.h"   // IWYU pragma: export
#include "sql/ast/statement.h"  // IWYU pragma: export
