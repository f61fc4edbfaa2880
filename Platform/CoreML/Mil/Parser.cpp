#include "Platform/CoreML/Mil/Parser.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/Tensor.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace coreml::mil {

std::string Type::text() const {
    switch (kind) {
        case Kind::tensor: {
            return std::string("tensor<") + dtypeName(dtype) + ", " + shapeText(shape) + ">";
        }
        case Kind::state: return "state<" + (children.empty() ? std::string() : children[0].text()) + ">";
        case Kind::list: return "list<...>";
        case Kind::tuple: return "tuple<...>";
        case Kind::dict: return "dict<...>";
    }
    return "?";
}

const Binding* Statement::input(const std::string& argument) const {
    for (const auto& [key, binding] : inputs) {
        if (key == argument) {
            return &binding;
        }
    }
    return nullptr;
}

const Literal* Statement::attribute(const std::string& key) const {
    for (const auto& [k, literal] : attributes) {
        if (k == key) {
            return &literal;
        }
    }
    return nullptr;
}

const Literal* Function::attribute(const std::string& key) const {
    for (const auto& [k, literal] : attributes) {
        if (k == key) {
            return &literal;
        }
    }
    return nullptr;
}

namespace {

enum class TokenKind { end, identifier, number, string, punct, arrow };

struct Token {
    TokenKind kind = TokenKind::end;
    std::string_view text;
    int line = 1;
};

class Lexer {
public:
    Lexer(std::string_view text, const std::filesystem::path& file) : text_(text), file_(file) {}

    Token next() {
        skipSpace();
        Token t;
        t.line = line_;
        if (pos_ >= text_.size()) {
            return t;
        }
        const std::size_t start = pos_;
        const char c = text_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' ||
                                           text_[pos_] == '@')) {
                ++pos_;
            }
            t.kind = TokenKind::identifier;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   ((c == '-' || c == '.' || c == '+') && pos_ + 1 < text_.size() &&
                    (std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])) || text_[pos_ + 1] == 'i' ||
                     text_[pos_ + 1] == 'n' || text_[pos_ + 1] == '.'))) {
            ++pos_;
            bool hex = false;
            if (pos_ < text_.size() && (text_[pos_] == 'x' || text_[pos_] == 'X')) {
                hex = true;
            }
            while (pos_ < text_.size()) {
                const char d = text_[pos_];
                if (d == 'x' || d == 'X') {
                    hex = true;
                }
                if (std::isalnum(static_cast<unsigned char>(d)) || d == '.') {
                    ++pos_;
                } else if ((d == '+' || d == '-') && pos_ > start &&
                           (hex ? (text_[pos_ - 1] == 'p' || text_[pos_ - 1] == 'P')
                                : (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E'))) {
                    ++pos_;
                } else {
                    break;
                }
            }
            t.kind = TokenKind::number;
        } else if (c == '"') {
            ++pos_;
            while (pos_ < text_.size() && text_[pos_] != '"') {
                if (text_[pos_] == '\\') {
                    ++pos_;
                }
                if (pos_ < text_.size() && text_[pos_] == '\n') {
                    ++line_;
                }
                ++pos_;
            }
            if (pos_ >= text_.size()) {
                fail("unterminated string", t.line);
            }
            ++pos_;
            t.kind = TokenKind::string;
        } else if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
            pos_ += 2;
            t.kind = TokenKind::arrow;
        } else if (std::string_view("()[]{}<>,;=?").find(c) != std::string_view::npos) {
            ++pos_;
            t.kind = TokenKind::punct;
        } else {
            // Shown whole and with controls escaped: a damaged file's NUL or escape byte would
            // otherwise end up raw in the message.
            std::size_t end = pos_;
            foundation::UnicodeText::nextCodePoint(text_, end);
            fail("unexpected character '" + foundation::UnicodeText::escapingControls(text_.substr(pos_, end - pos_)) + "'",
                 t.line);
        }
        t.text = text_.substr(start, pos_ - start);
        return t;
    }

    [[noreturn]] void fail(const std::string& message, int line) const {
        throw MLModelError(MLModelError::Code::damaged,
                           file_.string() + ":" + std::to_string(line) + ": " + message, file_);
    }

private:
    void skipSpace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (pos_ < text_.size() && text_[pos_] != '\n') {
                    ++pos_;
                }
            } else {
                break;
            }
        }
    }

    std::string_view text_;
    const std::filesystem::path& file_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

bool isTypeKeyword(std::string_view word) {
    return word == "tensor" || word == "state" || word == "list" || word == "tuple" || word == "dict" ||
           dtypeFromName(word).has_value();
}

class Parser {
public:
    Parser(std::string_view text, const std::filesystem::path& file) : lexer_(text, file), file_(file) {
        current_ = lexer_.next();
        lookahead_ = lexer_.next();
    }

    Program program() {
        Program p;
        expectWord("program");
        expect("(");
        if (current_.kind != TokenKind::number) {
            fail("expected the program version");
        }
        p.version = std::string(advance().text);
        expect(")");
        if (is("[")) {
            p.attributes = attributes();
        }
        expect("{");
        while (!is("}")) {
            if (current_.kind == TokenKind::end) {
                fail("unexpected end of file inside the program");
            }
            p.functions.push_back(function());
        }
        expect("}");
        if (current_.kind != TokenKind::end) {
            fail("unexpected text after the program");
        }
        if (p.functions.empty()) {
            fail("the program has no function");
        }
        return p;
    }

private:
    Function function() {
        Function f;
        f.line = current_.line;
        expectWord("func");
        f.name = identifier("function name");
        expect("<");
        f.opset = identifier("opset");
        expect(">");
        expect("(");
        while (!is(")")) {
            NamedType param;
            param.type = type();
            param.name = identifier("parameter name");
            f.parameters.push_back(std::move(param));
            if (!is(")")) {
                expect(",");
            }
        }
        expect(")");
        if (is("[")) {
            f.attributes = attributes();
        }
        expect("{");
        while (!is("}")) {
            if (current_.kind == TokenKind::end) {
                fail("unexpected end of file inside function " + f.name);
            }
            f.statements.push_back(statement());
        }
        expect("}");
        if (current_.kind != TokenKind::arrow) {
            fail("expected '->' after the body of function " + f.name);
        }
        advance();
        expect("(");
        while (!is(")")) {
            f.outputs.push_back(identifier("output name"));
            if (!is(")")) {
                expect(",");
            }
        }
        expect(")");
        expect(";");
        return f;
    }

    Statement statement() {
        Statement s;
        s.line = current_.line;
        const bool noOutputs = current_.kind == TokenKind::identifier && lookahead_.kind == TokenKind::punct &&
                               lookahead_.text == "(" && !isTypeKeyword(current_.text);
        if (!noOutputs) {
            while (true) {
                NamedType out;
                out.type = type();
                out.name = identifier("output name");
                s.outputs.push_back(std::move(out));
                if (is(",")) {
                    advance();
                    continue;
                }
                break;
            }
            expect("=");
        }
        s.op = identifier("operation name");
        expect("(");
        while (!is(")")) {
            std::string key = identifier("argument name");
            expect("=");
            s.inputs.emplace_back(std::move(key), binding());
            if (!is(")")) {
                expect(",");
            }
        }
        expect(")");
        if (is("[")) {
            s.attributes = attributes();
        }
        if (is("{")) {
            throw MLModelError(MLModelError::Code::unsupported,
                               file_.string() + ":" + std::to_string(s.line) + ": operation '" + s.op +
                                   "' has nested blocks, which this interpreter does not support",
                               file_);
        }
        expect(";");
        return s;
    }

    Binding binding() {
        Binding b;
        if (is("(")) {
            DepthGuard guard(*this);
            advance();
            b.kind = Binding::Kind::tuple;
            while (!is(")")) {
                b.items.push_back(binding());
                if (!is(")")) {
                    expect(",");
                }
            }
            expect(")");
            return b;
        }
        if (current_.kind != TokenKind::identifier) {
            fail("expected a name or a literal");
        }
        if (isTypeKeyword(current_.text) && lookahead_.kind == TokenKind::punct &&
            (lookahead_.text == "(" || lookahead_.text == "<")) {
            b.kind = Binding::Kind::literal;
            b.literal = std::make_shared<Literal>(literal());
            return b;
        }
        b.kind = Binding::Kind::name;
        b.name = std::string(advance().text);
        return b;
    }

    Attributes attributes() {
        Attributes result;
        expect("[");
        while (!is("]")) {
            std::string key = identifier("attribute name");
            expect("=");
            result.emplace_back(std::move(key), literal());
            if (!is("]")) {
                expect(",");
            }
        }
        expect("]");
        return result;
    }

    Type type() {
        DepthGuard guard(*this);
        if (current_.kind != TokenKind::identifier) {
            fail("expected a type");
        }
        Type t;
        const std::string_view word = advance().text;
        if (word == "tensor") {
            expect("<");
            t.dtype = dtype();
            expect(",");
            expect("[");
            while (!is("]")) {
                t.shape.push_back(dimension());
                if (!is("]")) {
                    expect(",");
                }
            }
            expect("]");
            expect(">");
        } else if (word == "state") {
            t.kind = Type::Kind::state;
            expect("<");
            t.children.push_back(type());
            expect(">");
            if (!t.children[0].isTensor()) {
                fail("a state must hold a tensor");
            }
        } else if (word == "list") {
            t.kind = Type::Kind::list;
            expect("<");
            t.children.push_back(type());
            expect(",");
            t.length = dimension();
            expect(">");
        } else if (word == "tuple" || word == "dict") {
            t.kind = word == "tuple" ? Type::Kind::tuple : Type::Kind::dict;
            expect("<");
            while (!is(">")) {
                t.children.push_back(type());
                if (!is(">")) {
                    expect(",");
                }
            }
            expect(">");
        } else if (auto d = dtypeFromName(word)) {
            t.dtype = *d;
        } else {
            fail("unknown type '" + std::string(word) + "'");
        }
        return t;
    }

    DType dtype() {
        const Token t = current_;
        const std::string word = identifier("data type");
        auto d = dtypeFromName(word);
        if (!d) {
            lexer_.fail("unknown data type '" + word + "'", t.line);
        }
        return *d;
    }

    std::int64_t dimension() {
        if (is("?")) {
            advance();
            return -1;
        }
        if (current_.kind != TokenKind::number) {
            fail("expected a dimension");
        }
        const Element e = number(advance());
        if (e.kind != Element::Kind::integer || e.integer < 0) {
            fail("a dimension must be a non-negative integer");
        }
        return e.integer;
    }

    Literal literal() {
        Literal lit;
        lit.type = type();
        expect("(");
        if (current_.kind == TokenKind::identifier && current_.text == "BLOBFILE") {
            advance();
            expect("(");
            lit.value.kind = Element::Kind::blob;
            bool havePath = false;
            bool haveOffset = false;
            while (!is(")")) {
                const std::string key = identifier("BLOBFILE argument");
                expect("=");
                Literal part = literal();
                if (key == "path" && part.value.kind == Element::Kind::string) {
                    lit.value.text = part.value.text;
                    havePath = true;
                } else if (key == "offset" && part.value.kind == Element::Kind::integer && part.value.integer >= 0) {
                    lit.value.offset = static_cast<std::uint64_t>(part.value.integer);
                    haveOffset = true;
                } else {
                    fail("bad BLOBFILE argument '" + key + "'");
                }
                if (!is(")")) {
                    expect(",");
                }
            }
            expect(")");
            if (!havePath || !haveOffset) {
                fail("BLOBFILE needs a path and an offset");
            }
        } else if (!is(")")) {
            lit.value = element();
        }
        expect(")");
        return lit;
    }

    Element element() {
        Element e;
        if (is("[") || is("(") || is("{")) {
            DepthGuard guard(*this);
            const std::string_view open = advance().text;
            const char* close = open == "[" ? "]" : open == "(" ? ")" : "}";
            e.kind = open == "[" ? Element::Kind::list : open == "(" ? Element::Kind::tuple : Element::Kind::dict;
            while (!is(close)) {
                if (current_.kind == TokenKind::end) {
                    fail("unexpected end of file inside a literal");
                }
                Element item = element();
                const bool plainNumber = item.kind == Element::Kind::integer || item.kind == Element::Kind::floating ||
                                         item.kind == Element::Kind::boolean;
                if (e.kind == Element::Kind::list && plainNumber && e.items.empty()) {
                    e.numbers.push_back(item.number);
                } else {
                    unpackNumbers(e);
                    e.items.push_back(std::move(item));
                }
                if (!is(close)) {
                    expect(",");
                }
            }
            expect(close);
            return e;
        }
        const Token t = advance();
        switch (t.kind) {
            case TokenKind::number: return number(t);
            case TokenKind::string: {
                e.kind = Element::Kind::string;
                const std::string_view body = t.text.substr(1, t.text.size() - 2);
                for (std::size_t k = 0; k < body.size(); ++k) {
                    if (body[k] == '\\' && k + 1 < body.size()) {
                        ++k;
                        const char c = body[k];
                        e.text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
                    } else {
                        e.text += body[k];
                    }
                }
                return e;
            }
            case TokenKind::identifier:
                if (t.text == "true" || t.text == "false") {
                    e.kind = Element::Kind::boolean;
                    e.flag = t.text == "true";
                    e.number = e.flag ? 1.0 : 0.0;
                    e.integer = e.flag ? 1 : 0;
                    return e;
                }
                if (t.text == "inf" || t.text == "nan") {
                    e.kind = Element::Kind::floating;
                    e.number = t.text == "inf" ? std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::quiet_NaN();
                    return e;
                }
                break;
            default: break;
        }
        lexer_.fail("unexpected '" + std::string(t.text) + "' in a literal", t.line);
    }

    // A list that turns out not to be all numbers holds its numbers as elements after all.
    static void unpackNumbers(Element& list) {
        for (double value : list.numbers) {
            Element n;
            n.number = value;
            const bool integral = std::trunc(value) == value && std::fabs(value) < 9.2e18;
            n.kind = integral ? Element::Kind::integer : Element::Kind::floating;
            n.integer = integral ? static_cast<std::int64_t>(value) : 0;
            list.items.push_back(std::move(n));
        }
        list.numbers.clear();
        list.numbers.shrink_to_fit();
    }

    Element number(const Token& t) {
        Element e;
        std::string_view s = t.text;
        const bool negative = !s.empty() && s[0] == '-';
        std::string_view body = (negative || (!s.empty() && s[0] == '+')) ? s.substr(1) : s;
        if (body == "inf" || body == "nan") {
            e.kind = Element::Kind::floating;
            e.number = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
            if (negative) {
                e.number = -e.number;
            }
            return e;
        }
        const bool integer = !body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos;
        if (integer) {
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
            if (ec != std::errc() || ptr != body.data() + body.size() ||
                value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                lexer_.fail("integer out of range: " + std::string(s), t.line);
            }
            e.kind = Element::Kind::integer;
            e.integer = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
            e.number = static_cast<double>(e.integer);
            return e;
        }
        char buffer[128];
        if (s.size() >= sizeof buffer) {
            lexer_.fail("number too long", t.line);
        }
        s.copy(buffer, s.size());
        buffer[s.size()] = '\0';
        char* end = nullptr;
        e.number = std::strtod(buffer, &end);
        if (end != buffer + s.size()) {
            lexer_.fail("malformed number '" + std::string(s) + "'", t.line);
        }
        e.kind = Element::Kind::floating;
        return e;
    }

    std::string identifier(const char* what) {
        if (current_.kind != TokenKind::identifier) {
            fail(std::string("expected ") + what);
        }
        return std::string(advance().text);
    }

    bool is(std::string_view punct) const {
        return current_.kind == TokenKind::punct && current_.text == punct;
    }

    void expect(std::string_view punct) {
        if (!is(punct)) {
            fail("expected '" + std::string(punct) + "'");
        }
        advance();
    }

    void expectWord(std::string_view word) {
        if (current_.kind != TokenKind::identifier || current_.text != word) {
            fail("expected '" + std::string(word) + "'");
        }
        advance();
    }

    Token advance() {
        Token t = current_;
        current_ = lookahead_;
        lookahead_ = lexer_.next();
        return t;
    }

    [[noreturn]] void fail(const std::string& message) const {
        const std::string found = current_.kind == TokenKind::end ? "end of file" : "'" + std::string(current_.text) + "'";
        lexer_.fail(message + " (found " + found + ")", current_.line);
    }

    /// Nesting is bounded so that a hostile file cannot exhaust the stack.
    struct DepthGuard {
        explicit DepthGuard(Parser& p) : parser(p) {
            if (++parser.depth_ > 64) {
                parser.fail("literals or types nested too deeply");
            }
        }
        ~DepthGuard() { --parser.depth_; }
        Parser& parser;
    };

    Lexer lexer_;
    const std::filesystem::path& file_;
    int depth_ = 0;
    Token current_;
    Token lookahead_;
};

}  // namespace

Program parseProgram(std::string_view text, const std::filesystem::path& file) {
    Parser parser(text, file);
    return parser.program();
}

}  // namespace coreml::mil
