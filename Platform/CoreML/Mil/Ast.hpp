#pragma once

// The parsed form of a model.mil program, before any checking against weights or operations.

#include "Platform/CoreML/Mil/DType.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace coreml::mil {

/// A type as written: `fp16` (a scalar), `tensor<fp32, [1, ?]>`, `state<tensor<...>>`,
/// `list<T, n>`, `tuple<...>`, `dict<K, V>`.
struct Type {
    enum class Kind { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    DType dtype = DType::fp32;           ///< element type of a tensor
    std::vector<std::int64_t> shape;     ///< tensor extents; -1 where the text has `?`
    std::vector<Type> children;          ///< state: the tensor; list: element; tuple: members; dict: key, value
    std::int64_t length = -1;            ///< list length, -1 for `?`

    bool isTensor() const { return kind == Kind::tensor; }
    std::string text() const;
};

/// The untyped payload inside a literal's parentheses.
struct Element {
    enum class Kind { none, integer, floating, boolean, string, list, tuple, dict, blob };
    Kind kind = Kind::none;
    std::int64_t integer = 0;
    double number = 0.0;                 ///< the value of integers and floats alike
    bool flag = false;
    std::string text;                    ///< string value, or the blob file path
    std::uint64_t offset = 0;            ///< blob metadata offset
    std::vector<Element> items;          ///< list `[..]`, tuple `(..)`, dict `{..}` (pairs are 2-item dicts)
    /// A list of plain numbers keeps them here, not in `items`: weights written as text run to
    /// millions of numbers, and a whole Element each would cost about forty times the text.
    /// Integers are exact up to 2^53, beyond the 32-bit range any tensor stores.
    std::vector<double> numbers;
};

/// `TYPE(PAYLOAD)`, for example `int32(3)` or `tensor<fp16, [4]>(BLOBFILE(...))`.
struct Literal {
    Type type;
    Element value;
};

/// What an operation input is bound to: a variable, an inline literal, or a tuple `(a, b)`.
struct Binding {
    enum class Kind { name, literal, tuple };
    Kind kind = Kind::name;
    std::string name;
    std::shared_ptr<Literal> literal;
    std::vector<Binding> items;
};

struct NamedType {
    Type type;
    std::string name;
};

using Attributes = std::vector<std::pair<std::string, Literal>>;

struct Statement {
    std::vector<NamedType> outputs;
    std::string op;
    std::vector<std::pair<std::string, Binding>> inputs;
    Attributes attributes;
    int line = 0;

    const Binding* input(const std::string& argument) const;
    const Literal* attribute(const std::string& key) const;
};

struct Function {
    std::string name;
    std::string opset;                   ///< "ios15" ... "ios18"
    std::vector<NamedType> parameters;
    Attributes attributes;
    std::vector<Statement> statements;
    std::vector<std::string> outputs;
    int line = 0;

    const Literal* attribute(const std::string& key) const;
};

struct Program {
    std::string version;
    Attributes attributes;
    std::vector<Function> functions;
};

}  // namespace coreml::mil
