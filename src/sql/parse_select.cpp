// SELECT and INSERT.
#include "sql/parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>

namespace brevault::sql {

// [WITH name [(columns)] AS (query), ...] core [(UNION [ALL] | INTERSECT | EXCEPT) core ...]
// [ORDER BY e [ASC|DESC], ...] [LIMIT e [OFFSET e]], where a core is SELECT [DISTINCT]
// items [FROM table [joins | , table]...] [WHERE e] [GROUP BY e, ...] [HAVING e]. The
// SELECT keyword of the first core is optional here, since the dispatcher has consumed it
// and subqueries, EXPLAIN and views have not. Clauses are recognised only in this order;
// anything else ends the query. ORDER BY and LIMIT after a compound order and cut the whole.
Result<Parser::ParsedSelect> Parser::parseSelect() {
  BV_TRY(enterNesting(kCostSelect));
  NestingLevel level(depth_, kCostSelect);
  int depth = 0;  // of the deepest part so far
  auto take = [&depth](ParsedExpr parsed) {
    depth = std::max(depth, parsed.depth);
    return std::move(parsed.node);
  };

  std::optional<WithClause> with;
  if (matchKeyword("WITH")) {
    BV_ASSIGN_OR_RETURN(with, parseWith(depth));
    BV_TRY(expectKeyword("SELECT"));
  } else {
    matchKeyword("SELECT");
  }
  BV_ASSIGN_OR_RETURN(ParsedSelect first, parseSelectCore());
  SelectPtr select = std::move(first.node);
  depth = std::max(depth, first.depth);
  select->With = std::move(with);
  // Each further core links to the one before it.
  SelectStatement* last = select.get();
  int chain = 0;
  while (true) {
    std::string type;
    if (matchKeyword("UNION")) {
      type = matchKeyword("ALL") ? "UNION ALL" : "UNION";
    } else if (matchWord("INTERSECT")) {
      type = "INTERSECT";
    } else if (matchWord("EXCEPT")) {
      type = "EXCEPT";
    } else {
      break;
    }
    BV_TRY(expectKeyword("SELECT"));
    BV_ASSIGN_OR_RETURN(ParsedSelect next, parseSelectCore());
    chain += kCostSelect;
    depth = std::max(depth, next.depth + chain);
    BV_TRY(checkDepth(depth + kCostSelect));
    SelectStatement* next_core = next.node.get();
    last->Union = UnionClause{std::move(type), std::move(next.node)};
    last = next_core;
  }
  if (matchKeyword("ORDER")) {
    BV_TRY(expectKeyword("BY"));
    BV_TRY(parseOrderByList(select->OrderBy, depth));
  }
  if (matchKeyword("LIMIT")) {
    LimitClause limit;
    BV_ASSIGN_OR_RETURN(ParsedExpr count, parseExpression());
    limit.Limit = take(std::move(count));
    if (matchKeyword("OFFSET")) {
      BV_ASSIGN_OR_RETURN(ParsedExpr offset, parseExpression());
      limit.Offset = take(std::move(offset));
    }
    select->Limit = std::move(limit);
  }
  depth += kCostSelect;
  BV_TRY(checkDepth(depth));
  return ParsedSelect{std::move(select), depth};
}

// After WITH: name [(column, ...)] AS (query), one or more, separated by commas.
Result<WithClause> Parser::parseWith(int& depth) {
  if (atKeyword("RECURSIVE")) return SyntaxError("WITH RECURSIVE is not supported");
  WithClause with;
  do {
    CTEDef cte;
    cte.Name = expectIdentifier();
    if (match(TokenType::TokenLeftParen)) {
      do {
        cte.Columns.push_back(expectIdentifier());
      } while (match(TokenType::TokenComma));
      BV_TRY(expect(TokenType::TokenRightParen));
    }
    BV_TRY(expectKeyword("AS"));
    BV_TRY(expect(TokenType::TokenLeftParen));
    BV_ASSIGN_OR_RETURN(ParsedSelect query, parseSelect());
    BV_TRY(expect(TokenType::TokenRightParen));
    depth = std::max(depth, query.depth);
    cte.Statement = std::move(query.node);
    with.CTEs.push_back(std::move(cte));
  } while (match(TokenType::TokenComma));
  return with;
}

// One SELECT of a compound, after its SELECT keyword: up to HAVING.
Result<Parser::ParsedSelect> Parser::parseSelectCore() {
  auto select = std::make_shared<SelectStatement>();
  int depth = 0;
  auto take = [&depth](ParsedExpr parsed) {
    depth = std::max(depth, parsed.depth);
    return std::move(parsed.node);
  };
  select->Distinct = matchKeyword("DISTINCT");
  if (!select->Distinct) matchKeyword("ALL");  // the default: every row
  BV_TRY(parseSelectList(*select, depth));
  if (matchKeyword("FROM")) {
    BV_ASSIGN_OR_RETURN(Parsed<TableRef> from, parseTableRef());
    depth = std::max(depth, from.depth);
    select->From = std::move(from.node);
    BV_TRY(parseJoins(select->Joins, depth));
  }
  if (matchKeyword("WHERE")) {
    BV_ASSIGN_OR_RETURN(ParsedExpr where, parseExpression());
    select->Where = take(std::move(where));
  }
  if (matchKeyword("GROUP")) {
    BV_TRY(expectKeyword("BY"));
    BV_TRY(parseExpressionList(select->GroupBy, depth));
  }
  if (matchKeyword("HAVING")) {
    BV_ASSIGN_OR_RETURN(ParsedExpr having, parseExpression());
    select->Having = take(std::move(having));
  }
  return ParsedSelect{std::move(select), depth};
}

// The helpers below raise `depth` to that of the deepest part they parse.

// Items separated by commas, at least one. A bare * takes no alias; any other item takes
// one with AS, or as a bare identifier that is not a reserved word.
Status Parser::parseSelectList(SelectStatement& select, int& depth) {
  do {
    SelectItem item;
    if (match(TokenType::TokenStar)) {
      item.Expr = std::make_shared<StarExpr>();
      depth = std::max(depth, kCostLevel);
    } else {
      BV_ASSIGN_OR_RETURN(ParsedExpr expr, parseExpression());
      depth = std::max(depth, expr.depth);
      item.Expr = std::move(expr.node);
      item.Alias = parseAlias();
    }
    select.SelectList.push_back(std::move(item));
  } while (match(TokenType::TokenComma));
  return OkStatus();
}

// A table name (t, or db.t) or a parenthesised SELECT, with an optional alias; or a
// parenthesised join, "(a CROSS JOIN b)".
Result<Parser::Parsed<TableRef>> Parser::parseTableRef() {
  if (current().Type == TokenType::TokenLeftParen && !atKeywordAfterParen()) {
    BV_TRY(enterNesting(kCostSelect));
    NestingLevel level(depth_, kCostSelect);
    advance();
    BV_ASSIGN_OR_RETURN(Parsed<TableRef> first, parseTableRef());
    int depth = first.depth;
    std::shared_ptr<TableRef> group = std::move(first.node);
    std::vector<JoinClause> joins;
    BV_TRY(parseJoins(joins, depth));
    BV_TRY(expect(TokenType::TokenRightParen));
    if (joins.empty()) return Parsed<TableRef>{std::move(group), depth};
    if (!group->Joins.empty()) {
      // ((a JOIN b) JOIN c): the inner group's joins come first.
      auto outer = std::make_shared<TableRef>(*group);
      outer->Joins.insert(outer->Joins.end(), std::make_move_iterator(joins.begin()),
                          std::make_move_iterator(joins.end()));
      return Parsed<TableRef>{std::move(outer), depth + kCostSelect};
    }
    group->Joins = std::move(joins);
    return Parsed<TableRef>{std::move(group), depth + kCostSelect};
  }
  if (match(TokenType::TokenLeftParen)) {
    BV_ASSIGN_OR_RETURN(ParsedSelect subquery, parseSelect());
    BV_TRY(expect(TokenType::TokenRightParen));
    std::string alias = parseAlias();
    return Parsed<TableRef>{std::make_shared<TableRef>("", std::move(alias), std::move(subquery.node)),
                            subquery.depth + kCostLevel};
  }
  auto [database, name] = parseQualifiedName();
  std::string alias = parseAlias();
  auto ref = std::make_shared<TableRef>(std::move(name), std::move(alias));
  ref->Database = std::move(database);
  return Parsed<TableRef>{std::move(ref)};
}

bool Parser::atKeywordAfterParen() {
  if (current().Type != TokenType::TokenLeftParen) return false;
  const Token& next = peek();
  return next.Type == TokenType::TokenKeyword && (next.Value == "SELECT" || next.Value == "WITH");
}

// [INNER] JOIN, LEFT|RIGHT|FULL [OUTER] JOIN, CROSS JOIN, each followed by a table and,
// except for CROSS, an optional ON condition; a comma is a CROSS JOIN.
Status Parser::parseJoins(std::vector<JoinClause>& joins, int& depth) {
  while (true) {
    JoinClause join;
    if (match(TokenType::TokenComma)) {
      join.Type = "CROSS";
    } else if (matchKeyword("JOIN")) {
      join.Type = "INNER";
    } else if (matchKeyword("INNER")) {
      BV_TRY(expectKeyword("JOIN"));
      join.Type = "INNER";
    } else if (atKeyword("LEFT") || atKeyword("RIGHT") || atKeyword("FULL")) {
      join.Type = std::string(advance().Value);
      matchKeyword("OUTER");
      BV_TRY(expectKeyword("JOIN"));
    } else if (matchKeyword("CROSS")) {
      BV_TRY(expectKeyword("JOIN"));
      join.Type = "CROSS";
    } else {
      return OkStatus();
    }
    BV_ASSIGN_OR_RETURN(Parsed<TableRef> table, parseTableRef());
    depth = std::max(depth, table.depth);
    join.Table = std::move(table.node);
    if (join.Type != "CROSS" && matchKeyword("ON")) {
      BV_ASSIGN_OR_RETURN(ParsedExpr condition, parseExpression());
      depth = std::max(depth, condition.depth);
      join.Condition = std::move(condition.node);
    }
    joins.push_back(std::move(join));
  }
}

Status Parser::parseOrderByList(std::vector<OrderByItem>& items, int& depth) {
  do {
    OrderByItem item;
    BV_ASSIGN_OR_RETURN(ParsedExpr expr, parseExpression());
    depth = std::max(depth, expr.depth);
    item.Expr = std::move(expr.node);
    if (matchKeyword("ASC")) {
      item.Order = "ASC";
    } else if (matchKeyword("DESC")) {
      item.Order = "DESC";
    }
    items.push_back(std::move(item));
  } while (match(TokenType::TokenComma));
  return OkStatus();
}

// INSERT INTO table [(column, ...)] (VALUES (e, ...), ... | SELECT ...), after INSERT. A
// statement with neither rows nor a query is no parse error.
Result<NodePtr> Parser::parseInsert() {
  BV_TRY(expectKeyword("INTO"));
  auto insert = std::make_shared<InsertStatement>();
  std::tie(insert->Database, insert->Table) = parseQualifiedName();
  if (match(TokenType::TokenLeftParen)) {
    do {
      insert->Columns.push_back(expectIdentifier());
    } while (match(TokenType::TokenComma));
    BV_TRY(expect(TokenType::TokenRightParen));
  }
  if (matchKeyword("VALUES")) {
    BV_TRY(parseValues(*insert));
  } else if (matchKeyword("SELECT")) {
    BV_ASSIGN_OR_RETURN(ParsedSelect select, parseSelect());
    insert->Select = std::move(select.node);
  }
  return insert;
}

// The tuples after VALUES. A bulk insert's tuples are lone literals of one length: those go
// to LiteralRows as they are read, with no descent through the expression grammar and no
// node per value. At the first tuple that is not such a row, the rows read so far become
// nodes in Values, and the rest is parsed as expressions from where the literals stopped.
Status Parser::parseValues(InsertStatement& insert) {
  std::size_t row_width = 0;
  int depth = 0;
  bool literal_rows = true;
  do {
    const char* row_begin = current().Value.data();
    BV_TRY(expect(TokenType::TokenLeftParen));
    std::vector<NodePtr> row;
    if (literal_rows) {
      std::size_t taken = 0;
      while (takeLoneLiteral(insert)) {
        ++taken;
        if (current().Type != TokenType::TokenComma) break;
        step();
      }
      const bool whole = taken > 0 && current().Type == TokenType::TokenRightParen;
      if (whole && (insert.LiteralWidth == 0 || taken == insert.LiteralWidth)) {
        if (insert.LiteralWidth == 0) {
          insert.LiteralWidth = taken;
          reserveLiteralRows(insert, row_begin);
        }
        step();
        continue;
      }
      literal_rows = false;
      const std::size_t complete = insert.LiteralRows.size() - taken;
      auto node = [&](std::size_t i) { return std::make_shared<Literal>(insert.LiteralAt(i)); };
      for (std::size_t start = 0; start < complete; start += insert.LiteralWidth) {
        std::vector<NodePtr> earlier;
        earlier.reserve(insert.LiteralWidth);
        for (std::size_t i = start; i < start + insert.LiteralWidth; ++i) earlier.push_back(node(i));
        insert.Values.push_back(std::move(earlier));
      }
      for (std::size_t i = complete; i < insert.LiteralRows.size(); ++i) row.push_back(node(i));
      insert.LiteralRows.clear();
      insert.LiteralText.clear();
      insert.LiteralWidth = 0;
      if (whole) {
        advance();
        row_width = row.size();
        insert.Values.push_back(std::move(row));
        continue;
      }
      // Otherwise the literals stopped after a comma, before a value of another kind, or
      // the tuple holds no lone literal at all.
    }
    row.reserve(row_width);  // rows of a bulk insert are alike
    BV_TRY(parseExpressionList(row, depth));
    BV_TRY(expect(TokenType::TokenRightParen));
    row_width = row.size();
    insert.Values.push_back(std::move(row));
  } while (match(TokenType::TokenComma));
  return OkStatus();
}

bool Parser::takeLoneLiteral(InsertStatement& insert) {
  const Token literal = current();
  LiteralKind kind;
  switch (literal.Type) {
    using enum LiteralKind;
    case TokenType::TokenString: kind = LiteralKindString; break;
    case TokenType::TokenNumber: kind = LiteralKindNumber; break;
    case TokenType::TokenFloat: kind = LiteralKindFloat; break;
    case TokenType::TokenKeyword:
      if (literal.Value == "NULL") {
        kind = LiteralKindNull;
      } else if (literal.Value == "TRUE") {
        kind = LiteralKindTrue;
      } else if (literal.Value == "FALSE") {
        kind = LiteralKindFalse;
      } else {
        return false;
      }
      break;
    default:
      return false;
  }
  // Cells count their text's place in 32 bits; a statement past that goes the long way.
  if (insert.LiteralText.size() + literal.Value.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  // Stepped over and looked behind rather than peeked at: the common case, a lone literal,
  // then costs one step.
  step();
  if (current().Type != TokenType::TokenComma && current().Type != TokenType::TokenRightParen) {
    stepBack(literal);
    return false;
  }
  LiteralCell cell{kind, 0, 0};
  if (literal.Type != TokenType::TokenKeyword) {
    cell.Offset = static_cast<std::uint32_t>(insert.LiteralText.size());
    cell.Length = static_cast<std::uint32_t>(literal.Value.size());
    insert.LiteralText.append(literal.Value);
  }
  insert.LiteralRows.push_back(cell);
  return true;
}

void Parser::reserveLiteralRows(InsertStatement& insert, const char* row_begin) const {
  if (lexer_ == nullptr) return;
  // Addresses as numbers: the tokens' views may point into the text or elsewhere (a
  // string with escapes resolved), and then nothing is reserved.
  const std::string_view input = lexer_->Input();
  const auto text_begin = reinterpret_cast<std::uintptr_t>(input.data());
  const std::uintptr_t text_end = text_begin + input.size();
  const auto begin = reinterpret_cast<std::uintptr_t>(row_begin);
  const auto end = reinterpret_cast<std::uintptr_t>(current().Value.data());
  if (begin < text_begin || end <= begin || end >= text_end) return;
  // Bounded, since the first row may be far shorter than the others.
  constexpr std::size_t kMostLiterals = 1 << 16;
  const std::size_t row_bytes = end - begin + 1;
  insert.LiteralRows.reserve(std::min(kMostLiterals, insert.LiteralWidth * ((text_end - begin) / row_bytes + 1)));
  // No literal's text is longer than its place in the statement.
  insert.LiteralText.reserve(insert.LiteralText.size() + (text_end - end));
}

}  // namespace brevault::sql
