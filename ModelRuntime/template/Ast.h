// The parsed form of a template: statements holding expressions, each with its source line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ModelRuntime/template/Value.h"

namespace haldimere::runtime::jinja {

struct Expr {
    enum class Kind {
        literal,
        name,
        list,
        dict,
        attribute,
        subscript,
        slice,
        call,
        filter,
        test,
        logicalNot,
        negate,
        binary,
        logicalAnd,
        logicalOr,
        compare,
        conditional,
    };
    Expr(Kind k, int l) : kind(k), line(l) {}
    virtual ~Expr() = default;
    Kind kind;
    int line;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Arguments {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> named;
};

struct LiteralExpr : Expr {
    LiteralExpr(int l, Value v) : Expr(Kind::literal, l), value(std::move(v)) {}
    Value value;
};
struct NameExpr : Expr {
    NameExpr(int l, std::string n) : Expr(Kind::name, l), name(std::move(n)) {}
    std::string name;
};
struct ListExpr : Expr {
    explicit ListExpr(int l) : Expr(Kind::list, l) {}
    std::vector<ExprPtr> items;
};
struct DictExpr : Expr {
    explicit DictExpr(int l) : Expr(Kind::dict, l) {}
    std::vector<std::pair<ExprPtr, ExprPtr>> entries;
};
struct AttributeExpr : Expr {
    AttributeExpr(int l, ExprPtr o, std::string n)
        : Expr(Kind::attribute, l), object(std::move(o)), name(std::move(n)) {}
    ExprPtr object;
    std::string name;
};
struct SubscriptExpr : Expr {
    SubscriptExpr(int l, ExprPtr o, ExprPtr i)
        : Expr(Kind::subscript, l), object(std::move(o)), index(std::move(i)) {}
    ExprPtr object, index;
};
struct SliceExpr : Expr { // object[start:stop:step], any part may be missing
    SliceExpr(int l, ExprPtr o) : Expr(Kind::slice, l), object(std::move(o)) {}
    ExprPtr object, start, stop, step;
};
struct CallExpr : Expr {
    CallExpr(int l, ExprPtr c) : Expr(Kind::call, l), callee(std::move(c)) {}
    ExprPtr callee;
    Arguments args;
};
struct FilterExpr : Expr { // operand | name(args)
    FilterExpr(int l, ExprPtr o, std::string n)
        : Expr(Kind::filter, l), operand(std::move(o)), name(std::move(n)) {}
    ExprPtr operand;
    std::string name;
    Arguments args;
};
struct TestExpr : Expr { // operand is [not] name(args)
    TestExpr(int l, ExprPtr o, std::string n, bool neg)
        : Expr(Kind::test, l), operand(std::move(o)), name(std::move(n)), negated(neg) {}
    ExprPtr operand;
    std::string name;
    bool negated;
    Arguments args;
};
struct UnaryExpr : Expr {
    UnaryExpr(Kind k, int l, ExprPtr o) : Expr(k, l), operand(std::move(o)) {}
    ExprPtr operand;
};
struct BinaryExpr : Expr { // arithmetic and ~; also And / Or with short-circuit
    BinaryExpr(Kind k, int l, std::string o, ExprPtr a, ExprPtr b)
        : Expr(k, l), op(std::move(o)), left(std::move(a)), right(std::move(b)) {}
    std::string op;
    ExprPtr left, right;
};
struct CompareExpr : Expr { // first op1 second op2 third ..., chained like Python
    CompareExpr(int l, ExprPtr f) : Expr(Kind::compare, l), first(std::move(f)) {}
    ExprPtr first;
    std::vector<std::pair<std::string, ExprPtr>> rest; // ops: == != < <= > >= in notin
};
struct ConditionalExpr : Expr { // then if condition else otherwise (otherwise may be missing)
    ConditionalExpr(int l, ExprPtr t, ExprPtr c)
        : Expr(Kind::conditional, l), then(std::move(t)), condition(std::move(c)) {}
    ExprPtr then, condition, otherwise;
};

struct Node {
    enum class Kind { text, output, ifBlock, forLoop, set, setBlock, breakLoop, continueLoop };
    Node(Kind k, int l) : kind(k), line(l) {}
    virtual ~Node() = default;
    Kind kind;
    int line;
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct TextNode : Node {
    TextNode(int l, std::string t) : Node(Kind::text, l), text(std::move(t)) {}
    std::string text;
};
struct OutputNode : Node {
    OutputNode(int l, ExprPtr e) : Node(Kind::output, l), expr(std::move(e)) {}
    ExprPtr expr;
};
struct IfNode : Node {
    explicit IfNode(int l) : Node(Kind::ifBlock, l) {}
    std::vector<std::pair<ExprPtr, Body>> branches; // if and elif, in order
    Body otherwise;
};
struct ForNode : Node {
    explicit ForNode(int l) : Node(Kind::forLoop, l) {}
    std::vector<std::string> targets; // one name, or several to unpack each item
    ExprPtr iterable, filter;         // filter: the optional "if" condition
    Body body, otherwise;
};
// A set target: a name, a namespace attribute (ns.field), or several names to unpack.
struct SetTarget {
    std::vector<std::string> names;
    std::string attribute; // non-empty: names[0] is the namespace
};
struct SetNode : Node {
    SetNode(int l, SetTarget t, ExprPtr v)
        : Node(Kind::set, l), target(std::move(t)), value(std::move(v)) {}
    SetTarget target;
    ExprPtr value;
};
struct SetBlockNode : Node {
    SetBlockNode(int l, SetTarget t) : Node(Kind::setBlock, l), target(std::move(t)) {}
    SetTarget target;
    Body body;
};

struct Template {
    Body body;
};

} // namespace haldimere::runtime::jinja
