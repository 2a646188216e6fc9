#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brevault::sql {

// The kind of a syntax-tree node. Nothing in Brevault branches on it (consumers tell node
// classes apart by their class); it exists for debugging output and keeps its numbering
// stable: NodeSelect is 0, NodeColumnRef 9, NodeCreateView 39, NodeWindowFrame 51.
enum class NodeType : std::uint8_t {
  NodeSelect,
  NodeInsert,
  NodeUpdate,
  NodeDelete,
  NodeCreateTable,
  NodeDropTable,
  NodeCreateDatabase,
  NodeDropDatabase,
  NodeColumnDef,
  NodeColumnRef,
  NodeLiteral,
  NodeBinaryExpr,
  NodeUnaryExpr,
  NodeFunctionCall,
  NodeTableRef,
  NodeJoin,
  NodeWhere,
  NodeGroupBy,
  NodeOrderBy,
  NodeLimit,
  NodeOrderByItem,
  NodeAssignment,
  NodeIdentifier,
  NodeStarExpr,
  NodeSubquery,
  NodeUnion,
  NodeWith,
  NodeCTE,
  NodeAliasExpr,
  NodeBetweenExpr,
  NodeInExpr,
  NodeIsNullExpr,
  NodeLikeExpr,
  NodeCastExpr,
  NodeCaseExpr,
  NodeWhenClause,
  NodeArrayExpr,
  NodeMapExpr,
  NodeTupleExpr,
  NodeCreateView,
  NodeCreateMaterialized,
  NodeCreateLive,
  NodeDropView,
  NodeRefreshView,
  NodeShow,
  NodeExplain,
  NodeCreateFunction,
  NodeDropFunction,
  NodeWindowFunction,
  NodeOverClause,
  NodeWindowDefinition,
  NodeWindowFrame,
  NodeTruncate,
  NodeAlterTable,
  NodeCreateIndex,
  NodeDropIndex,
};

inline constexpr int kNodeTypeCount = 56;

// Any statement or expression node. A tree is built by one parse and not changed
// afterwards; nodes are shared (a view keeps its parsed SELECT longer than the statement
// that created it), hence NodePtr.
//
// String() is the node's SQL rendering: result columns without an alias are named by it,
// EXPLAIN quotes it, and a view's query text is the rendering of its SELECT, which is
// parsed again when the catalog is reloaded. The rendering of every tree the parser
// produces therefore reads back through the parser into a tree with the same rendering.
class Node {
 public:
  virtual ~Node() = default;

  std::string String() const {
    std::string out;
    AppendSQL(out);
    return out;
  }
  virtual NodeType Type() const = 0;

  // Appends the rendering to `out`; String() is built on it, so rendering a whole tree
  // writes into one buffer.
  virtual void AppendSQL(std::string& out) const = 0;
};

using NodePtr = std::shared_ptr<Node>;

// Appends the rendering of `node`; an absent node appends nothing.
inline void AppendSQL(std::string& out, const Node* node) {
  if (node != nullptr) node->AppendSQL(out);
}
inline void AppendSQL(std::string& out, const NodePtr& node) { AppendSQL(out, node.get()); }

}  // namespace brevault::sql
