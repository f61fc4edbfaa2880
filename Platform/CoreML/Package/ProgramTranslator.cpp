#include "Platform/CoreML/Package/ProgramTranslator.hpp"

#include "Platform/Compute/Half.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/JsonReading.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace coreml::package {

namespace {

using mil::DType;

// Data type numbers of the program's tensor types.
std::optional<DType> tensorDType(int value) {
    switch (value) {
        case 1: return DType::boolean;
        case 2: return DType::string;
        case 10: return DType::fp16;
        case 11: return DType::fp32;
        case 12: return DType::fp64;
        case 13: return DType::bf16;
        case 21: return DType::int8;
        case 22: return DType::int16;
        case 23: return DType::int32;
        case 24: return DType::int64;
        case 25: return DType::int4;
        case 31: return DType::uint8;
        case 32: return DType::uint16;
        case 33: return DType::uint32;
        case 34: return DType::uint64;
        case 35: return DType::uint4;
        case 36: return DType::uint2;
        case 37: return DType::uint1;
        case 38: return DType::uint6;
        case 39: return DType::uint3;
        default: return std::nullopt;
    }
}

// Data type numbers of multi-array features in the description.
std::optional<DType> arrayDType(int value) {
    switch (value) {
        case 65568: return DType::fp32;
        case 65600: return DType::fp64;
        case 65552: return DType::fp16;
        case 131104: return DType::int32;
        case 131080: return DType::int8;
        default: return std::nullopt;
    }
}

const char* featureKindName(pb::FeatureType::TypeCase kind) {
    switch (kind) {
        case pb::FeatureType::kInt64Type: return "an integer";
        case pb::FeatureType::kDoubleType: return "a double";
        case pb::FeatureType::kStringType: return "a string";
        case pb::FeatureType::kImageType: return "an image";
        case pb::FeatureType::kMultiArrayType: return "a multi-array";
        case pb::FeatureType::kDictionaryType: return "a dictionary";
        case pb::FeatureType::kSequenceType: return "a sequence";
        case pb::FeatureType::kStateType: return "a state";
        default: return "an untyped";
    }
}

bool isIdentifier(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@';
    });
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string floatText(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

/// A tensor type as the checks need it; shape -1 where the extent is unknown.
struct TensorInfo {
    DType dtype = DType::fp32;
    std::vector<std::int64_t> shape;
};

/// Largest element count accepted for a declared shape (weights of the largest models are far below).
constexpr std::int64_t kMaxElements = std::int64_t{1} << 48;

class Translator {
public:
    Translator(const pb::Model& model, const std::filesystem::path& file) : model_(model), file_(file) {}

    ProgramTranslator::Result run() {
        const auto& program = model_.mlprogram();
        if (program.functions().empty()) {
            damaged("the ML program has no function");
        }
        std::vector<std::string> names;
        for (const auto& [name, function] : program.functions()) {
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        selectDescriptions(names);

        std::string text = "program(1.3)\n";
        if (!program.attributes().empty()) {
            where_ = "the program's attributes";
            text += attributeList(program.attributes()) + "\n";
        }
        text += "{\n";
        for (const auto& name : names) {
            text += function(name, program.functions().at(name));
        }
        text += "}\n";
        result_.programText = std::move(text);
        result_.metadataJson = metadata(names);
        return std::move(result_);
    }

private:
    // ---- errors ----------------------------------------------------------------------------
    // Names in a message come from the file, which can make them any length: the message is cut.
    [[noreturn]] void damaged(const std::string& message) const {
        throw MLModelError(MLModelError::Code::damaged, file_.string() + ": " + foundation::JsonReading::cut(context() + message, maxMessage),
                           file_);
    }
    [[noreturn]] void unsupported(const std::string& message) const {
        throw MLModelError(MLModelError::Code::unsupported,
                           file_.string() + ": " + foundation::JsonReading::cut(context() + message, maxMessage), file_);
    }
    static constexpr std::size_t maxMessage = 1024;
    std::string context() const { return where_.empty() ? std::string() : where_ + ": "; }

    std::string identifier(const std::string& s, const char* what) const {
        if (!isIdentifier(s)) {
            damaged(std::string(what) + " '" + foundation::JsonReading::cut(s, 64) + "' is not an identifier");
        }
        return s;
    }

    // ---- types -----------------------------------------------------------------------------
    std::int64_t dimension(const pb::Dimension& d) const {
        if (d.has_constant()) {
            if (d.constant().size() > static_cast<std::uint64_t>(kMaxElements)) {
                damaged("dimension " + std::to_string(d.constant().size()) + " is too large");
            }
            return static_cast<std::int64_t>(d.constant().size());
        }
        if (d.has_unknown() && d.unknown().variadic()) {
            unsupported("a variadic dimension is not supported");
        }
        return -1;
    }

    TensorInfo tensorInfo(const pb::TensorType& t) const {
        TensorInfo info;
        const auto dtype = tensorDType(t.datatype());
        if (!dtype) {
            unsupported("unknown tensor data type " + std::to_string(t.datatype()));
        }
        info.dtype = *dtype;
        if (t.rank() == -1) {
            unsupported("tensors of unknown rank are not supported");
        }
        if (t.rank() < 0 || t.rank() > 32 || t.rank() != t.dimensions_size()) {
            damaged("a tensor of rank " + std::to_string(t.rank()) + " has " + std::to_string(t.dimensions_size()) +
                    " dimensions");
        }
        for (const auto& d : t.dimensions()) {
            info.shape.push_back(dimension(d));
        }
        return info;
    }

    std::string tensorText(const TensorInfo& info) const {
        if (info.shape.empty()) {
            return mil::dtypeName(info.dtype);
        }
        std::string s = std::string("tensor<") + mil::dtypeName(info.dtype) + ", [";
        for (std::size_t k = 0; k < info.shape.size(); ++k) {
            s += (k ? ", " : "") + (info.shape[k] < 0 ? std::string("?") : std::to_string(info.shape[k]));
        }
        return s + "]>";
    }

    std::string typeText(const pb::ValueType& type, int depth = 0) const {
        if (depth > 32) {
            damaged("types nested too deeply");
        }
        switch (type.type_case()) {
            case pb::ValueType::kTensorType: return tensorText(tensorInfo(type.tensortype()));
            case pb::ValueType::kStateType: {
                const auto& wrapped = type.statetype().wrappedtype();
                if (!wrapped.has_tensortype()) {
                    damaged("a state must hold a tensor");
                }
                return "state<" + typeText(wrapped, depth + 1) + ">";
            }
            case pb::ValueType::kListType: {
                const std::int64_t length = dimension(type.listtype().length());
                return "list<" + typeText(type.listtype().type(), depth + 1) + ", " +
                       (length < 0 ? std::string("?") : std::to_string(length)) + ">";
            }
            case pb::ValueType::kTupleType: {
                std::string s = "tuple<";
                for (int k = 0; k < type.tupletype().types_size(); ++k) {
                    s += (k ? ", " : "") + typeText(type.tupletype().types(k), depth + 1);
                }
                return s + ">";
            }
            case pb::ValueType::kDictionaryType:
                return "dict<" + typeText(type.dictionarytype().keytype(), depth + 1) + ", " +
                       typeText(type.dictionarytype().valuetype(), depth + 1) + ">";
            default: damaged("a value has no type");
        }
    }

    std::int64_t elementCount(const TensorInfo& info) const {
        std::int64_t count = 1;
        for (std::int64_t d : info.shape) {
            if (d < 0) {
                damaged("a constant of type " + tensorText(info) + " must have a fixed shape");
            }
            if (d != 0 && count > kMaxElements / d) {
                damaged("a constant of type " + tensorText(info) + " is too large");
            }
            count *= d;
        }
        return count;
    }

    // ---- values ----------------------------------------------------------------------------
    /// `TYPE(PAYLOAD)`.
    std::string literal(const pb::Value& value) {
        return typeText(value.type()) + "(" + payload(value, 0) + ")";
    }

    std::string payload(const pb::Value& value, int depth) {
        if (depth > 32) {
            damaged("values nested too deeply");
        }
        if (value.has_blobfilevalue()) {
            if (!value.type().has_tensortype()) {
                damaged("weight data must be a tensor");
            }
            return blob(value.blobfilevalue(), tensorInfo(value.type().tensortype()));
        }
        if (!value.has_immediatevalue()) {
            damaged("a value holds no data");
        }
        const auto& immediate = value.immediatevalue();
        auto items = [&](const auto& values, const char* open, const char* close) {
            std::string s = open;
            for (int k = 0; k < values.size(); ++k) {
                s += (k ? ", " : "") + payload(values.Get(k), depth + 1);
            }
            return s + close;
        };
        switch (immediate.value_case()) {
            case pb::Value::ImmediateValue::kTensor:
                if (!value.type().has_tensortype()) {
                    damaged("tensor data needs a tensor type");
                }
                return tensorPayload(immediate.tensor(), tensorInfo(value.type().tensortype()));
            case pb::Value::ImmediateValue::kTuple: return items(immediate.tuple().values(), "(", ")");
            case pb::Value::ImmediateValue::kList: return items(immediate.list().values(), "[", "]");
            case pb::Value::ImmediateValue::kDictionary: {
                std::string s = "{";
                const auto& pairs = immediate.dictionary().values();
                for (int k = 0; k < pairs.size(); ++k) {
                    s += std::string(k ? ", " : "") + "{" + payload(pairs.Get(k).key(), depth + 1) + ", " +
                         payload(pairs.Get(k).value(), depth + 1) + "}";
                }
                return s + "}";
            }
            default: damaged("a value holds no data");
        }
    }

    std::string blob(const pb::Value::BlobFileValue& b, const TensorInfo& info) {
        const std::string prefix = "@model_path/";
        const std::string& name = b.filename();
        bool inside = name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
        const std::filesystem::path relative = inside ? std::filesystem::path(name.substr(prefix.size())) : std::filesystem::path();
        for (const auto& part : relative) {
            inside = inside && part != ".." && part != "." && !part.empty();
        }
        if (!inside || relative.is_absolute() || name.find('\0') != std::string::npos) {
            damaged("weight file '" + name + "' is not inside the model's folder (@model_path/...)");
        }
        ProgramTranslator::BlobReference reference;
        reference.file = relative;
        reference.offset = b.offset();
        reference.dtype = info.dtype;
        reference.shape = info.shape;
        reference.where = where_;
        elementCount(info);
        result_.blobs.push_back(std::move(reference));
        return "BLOBFILE(path = string(" + quoted(name) + "), offset = uint64(" + std::to_string(b.offset()) + "))";
    }

    std::string tensorPayload(const pb::TensorValue& t, const TensorInfo& info) {
        const std::int64_t count = elementCount(info);
        std::vector<std::string> elements;
        auto expect = [&](std::int64_t have) {
            if (have != count) {
                damaged("a constant of type " + tensorText(info) + " holds " + std::to_string(have) + " elements, not " +
                        std::to_string(count));
            }
        };
        auto wrongMember = [&] {
            damaged(std::string("a constant of type ") + tensorText(info) + " is stored in the wrong form");
        };
        const std::string* bytes = t.has_bytes() ? &t.bytes().values() : nullptr;
        const int bits = mil::subByteBits(info.dtype);
        switch (info.dtype) {
            case DType::fp16:
            case DType::bf16:
            case DType::fp32:
            case DType::fp64:
                if (t.has_floats()) {
                    expect(t.floats().values_size());
                    for (float v : t.floats().values()) elements.push_back(floatText(v));
                } else if (t.has_doubles()) {
                    expect(t.doubles().values_size());
                    for (double v : t.doubles().values()) elements.push_back(floatText(v));
                } else if (bytes && (info.dtype == DType::fp16 || info.dtype == DType::bf16)) {
                    if (bytes->size() % 2 != 0) wrongMember();
                    expect(static_cast<std::int64_t>(bytes->size() / 2));
                    for (std::size_t k = 0; k < bytes->size(); k += 2) {
                        std::uint16_t h;
                        std::memcpy(&h, bytes->data() + k, 2);
                        float v;
                        if (info.dtype == DType::fp16) {
                            v = compute::halfToFloat(h);
                        } else {
                            const std::uint32_t w = static_cast<std::uint32_t>(h) << 16;
                            std::memcpy(&v, &w, 4);
                        }
                        elements.push_back(floatText(v));
                    }
                } else {
                    wrongMember();
                }
                break;
            case DType::boolean:
                if (!t.has_bools()) wrongMember();
                expect(t.bools().values_size());
                for (bool v : t.bools().values()) elements.push_back(v ? "true" : "false");
                break;
            case DType::string:
                if (!t.has_strings()) wrongMember();
                expect(t.strings().values_size());
                for (const auto& v : t.strings().values()) elements.push_back(quoted(v));
                break;
            default:
                if (t.has_ints()) {
                    expect(t.ints().values_size());
                    for (std::int32_t v : t.ints().values()) elements.push_back(std::to_string(v));
                } else if (t.has_longints()) {
                    expect(t.longints().values_size());
                    for (std::int64_t v : t.longints().values()) elements.push_back(std::to_string(v));
                } else if (bytes && bits > 0) {
                    const std::uint64_t need = (static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(bits) + 7) / 8;
                    if (bytes->size() != need) {
                        damaged("a constant of type " + tensorText(info) + " holds " + std::to_string(bytes->size()) +
                                " bytes, not " + std::to_string(need));
                    }
                    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
                    for (std::int64_t k = 0; k < count; ++k) {
                        const std::uint64_t bit = static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(bits);
                        std::uint32_t window = p[bit / 8];
                        if (bit / 8 + 1 < bytes->size()) window |= static_cast<std::uint32_t>(p[bit / 8 + 1]) << 8;
                        std::int32_t v = static_cast<std::int32_t>((window >> (bit % 8)) & ((1u << bits) - 1));
                        if (info.dtype == DType::int4 && v >= 8) v -= 16;
                        elements.push_back(std::to_string(v));
                    }
                } else if (bytes && (info.dtype == DType::int8 || info.dtype == DType::uint8)) {
                    expect(static_cast<std::int64_t>(bytes->size()));
                    for (unsigned char c : *bytes) {
                        elements.push_back(std::to_string(info.dtype == DType::int8 ? static_cast<int>(static_cast<std::int8_t>(c))
                                                                                     : static_cast<int>(c)));
                    }
                } else if (bytes && info.dtype == DType::uint32) {
                    if (bytes->size() % 4 != 0) wrongMember();
                    expect(static_cast<std::int64_t>(bytes->size() / 4));
                    for (std::size_t k = 0; k < bytes->size(); k += 4) {
                        std::uint32_t v;
                        std::memcpy(&v, bytes->data() + k, 4);
                        elements.push_back(std::to_string(v));
                    }
                } else {
                    wrongMember();
                }
                break;
        }
        if (info.shape.empty()) {
            return elements.front();
        }
        std::string s = "[";
        for (std::size_t k = 0; k < elements.size(); ++k) {
            s += (k ? ", " : "") + elements[k];
        }
        return s + "]";
    }

    template <typename Map>
    std::string attributeList(const Map& attributes) {
        std::map<std::string, const pb::Value*> sorted;
        for (const auto& [key, value] : attributes) {
            sorted[key] = &value;
        }
        std::string s = "[";
        bool first = true;
        for (const auto& [key, value] : sorted) {
            s += (first ? "" : ", ") + identifier(key, "attribute") + " = " + literal(*value);
            first = false;
        }
        return s + "]";
    }

    // ---- description -----------------------------------------------------------------------
    struct Described {
        const google::protobuf::RepeatedPtrField<pb::FeatureDescription>* inputs = nullptr;
        const google::protobuf::RepeatedPtrField<pb::FeatureDescription>* outputs = nullptr;
        const google::protobuf::RepeatedPtrField<pb::FeatureDescription>* states = nullptr;
    };

    void selectDescriptions(const std::vector<std::string>& names) {
        const auto& d = model_.description();
        auto exists = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
        if (d.functions_size() > 0) {
            for (const auto& f : d.functions()) {
                if (!exists(f.name())) {
                    damaged("the description names function '" + f.name() + "', which the program does not have");
                }
                if (described_.count(f.name())) {
                    damaged("the description describes function '" + f.name() + "' twice");
                }
                described_[f.name()] = Described{&f.input(), &f.output(), &f.state()};
            }
            if (!described_.count(d.defaultfunctionname())) {
                damaged("the default function '" + d.defaultfunctionname() + "' is not among the described functions");
            }
            defaultFunction_ = d.defaultfunctionname();
            return;
        }
        const std::string main = exists("main") ? "main" : names.size() == 1 ? names.front() : "";
        if (main.empty()) {
            damaged("a program of several functions needs a description of each");
        }
        described_[main] = Described{&d.input(), &d.output(), &d.state()};
    }

    const pb::ArrayFeatureType& arrayFeature(const pb::FeatureDescription& f, bool state) const {
        const auto kind = f.type().Type_case();
        if (state) {
            if (kind != pb::FeatureType::kStateType || !f.type().statetype().has_arraytype()) {
                damaged("state '" + f.name() + "' is described as " + featureKindName(kind) + " feature");
            }
            return f.type().statetype().arraytype();
        }
        if (kind == pb::FeatureType::kImageType) {
            unsupported("feature '" + f.name() + "' is an image, which is not supported");
        }
        if (kind != pb::FeatureType::kMultiArrayType) {
            unsupported("feature '" + f.name() + "' is " + featureKindName(kind) + " feature; only multi-arrays are supported");
        }
        return f.type().multiarraytype();
    }

    void checkFeature(const pb::FeatureDescription& f, const pb::ArrayFeatureType& array, const TensorInfo& declared) const {
        const auto dtype = arrayDType(array.datatype());
        if (!dtype) {
            unsupported("feature '" + f.name() + "' has unknown multi-array data type " + std::to_string(array.datatype()));
        }
        if (*dtype != declared.dtype) {
            damaged(std::string("feature '") + f.name() + "' is described as " + mil::dtypeName(*dtype) +
                    " but the program declares " + tensorText(declared));
        }
        if (array.shape_size() == 0) {
            return;
        }
        if (array.shape_size() != static_cast<int>(declared.shape.size())) {
            damaged("feature '" + f.name() + "' is described with " + std::to_string(array.shape_size()) +
                    " dimensions but the program declares " + tensorText(declared));
        }
        for (int k = 0; k < array.shape_size(); ++k) {
            const std::int64_t d = declared.shape[static_cast<std::size_t>(k)];
            if (d >= 0 && d != array.shape(k)) {
                damaged("feature '" + f.name() + "' is described with shape dimension " + std::to_string(array.shape(k)) +
                        " where the program declares " + tensorText(declared));
            }
        }
    }

    /// The FlexibleShapeInformation attribute for a function's described inputs, or empty.
    std::string flexibleShapes(const Described& d, const std::map<std::string, TensorInfo>& inputs) const {
        auto shapeList = [](const auto& values) {
            std::string s = "[";
            for (int k = 0; k < values.size(); ++k) s += (k ? ", " : "") + std::to_string(values.Get(k));
            return s + "]";
        };
        std::string defaults;
        std::string ranges;
        std::string enumerations;
        int enumerated = 0;
        for (const auto& f : *d.inputs) {
            const auto& array = f.type().multiarraytype();
            const auto& declared = inputs.at(f.name());
            const auto rank = static_cast<int>(declared.shape.size());
            std::string defaultShape;
            if (array.has_shaperange()) {
                const auto& sizes = array.shaperange().sizeranges();
                if (sizes.size() != rank) {
                    damaged("input '" + f.name() + "' has " + std::to_string(sizes.size()) + " size ranges for rank " +
                            std::to_string(rank));
                }
                std::string text = "[";
                std::string lows = "[";
                for (int k = 0; k < sizes.size(); ++k) {
                    const auto& r = sizes.Get(k);
                    if (r.lowerbound() > static_cast<std::uint64_t>(kMaxElements) ||
                        (r.upperbound() >= 0 && static_cast<std::uint64_t>(r.upperbound()) < r.lowerbound())) {
                        damaged("input '" + f.name() + "' has an empty size range in dimension " + std::to_string(k));
                    }
                    text += std::string(k ? ", " : "") + "[" + std::to_string(r.lowerbound()) + ", " +
                            std::to_string(r.upperbound() < 0 ? -1 : r.upperbound()) + "]";
                    lows += (k ? ", " : "") + std::to_string(r.lowerbound());
                }
                ranges += std::string(ranges.empty() ? "" : ", ") + "{" + quoted(f.name()) + ", " + text + "]}";
                defaultShape = array.shape_size() == rank ? shapeList(array.shape()) : lows + "]";
            } else if (array.has_enumeratedshapes()) {
                const auto& shapes = array.enumeratedshapes().shapes();
                if (shapes.empty()) {
                    damaged("input '" + f.name() + "' enumerates no shape");
                }
                for (const auto& s : shapes) {
                    if (s.shape_size() != rank) {
                        damaged("input '" + f.name() + "' enumerates a shape of the wrong rank");
                    }
                    enumerations += std::string(enumerations.empty() ? "" : ", ") + "{" +
                                    quoted("shape" + std::to_string(enumerated++)) + ", {{" + quoted(f.name()) + ", " +
                                    shapeList(s.shape()) + "}}}";
                }
                defaultShape = array.shape_size() == rank ? shapeList(array.shape()) : shapeList(shapes.Get(0).shape());
            } else {
                continue;
            }
            defaults += std::string(defaults.empty() ? "" : ", ") + "{" + quoted(f.name()) + ", " + defaultShape + "}";
        }
        if (defaults.empty()) {
            return {};
        }
        std::vector<std::string> sections{"(\"DefaultShapes\", {" + defaults + "})"};
        if (!ranges.empty()) sections.push_back("(\"RangeDims\", {" + ranges + "})");
        if (!enumerations.empty()) sections.push_back("(\"EnumeratedShapes\", {" + enumerations + "})");
        std::string type = "tuple<";
        std::string value = "(";
        for (std::size_t k = 0; k < sections.size(); ++k) {
            type += std::string(k ? ", " : "") + "tuple<string, dict<string, list<tensor<int32, [?]>, ?>>>";
            value += (k ? ", " : "") + sections[k];
        }
        return " [FlexibleShapeInformation = " + type + ">(" + value + "))]";
    }

    // ---- functions -------------------------------------------------------------------------
    std::string function(const std::string& name, const pb::Function& f) {
        where_ = "function '" + name + "'";
        identifier(name, "function name");
        const std::string& opset = f.opset();
        int opsetNumber = 0;
        if (opset.size() > 6 && opset.compare(0, 6, "CoreML") == 0 &&
            opset.find_first_not_of("0123456789", 6) == std::string::npos && opset.size() < 9) {
            opsetNumber = std::stoi(opset.substr(6));
        }
        if (opsetNumber < 5 || opsetNumber > 9) {
            unsupported("opset '" + foundation::JsonReading::cut(opset, 64) + "' is not known");
        }
        const auto block = f.block_specializations().find(opset);
        if (block == f.block_specializations().end()) {
            damaged("no block for its opset '" + foundation::JsonReading::cut(opset, 64) + "'");
        }
        const std::string milOpset = opsetNumber == 9 ? "ios26" : "ios" + std::to_string(opsetNumber + 10);

        std::set<std::string> defined;
        std::map<std::string, TensorInfo> inputs;
        std::map<std::string, TensorInfo> states;
        std::map<std::string, TensorInfo> values;
        std::string params;
        for (const auto& input : f.inputs()) {
            const std::string& n = identifier(input.name(), "input name");
            if (!defined.insert(n).second) {
                damaged("input '" + n + "' is declared twice");
            }
            if (input.type().has_statetype()) {
                const auto& wrapped = input.type().statetype().wrappedtype();
                if (!wrapped.has_tensortype()) damaged("state '" + n + "' must hold a tensor");
                states[n] = tensorInfo(wrapped.tensortype());
            } else if (input.type().has_tensortype()) {
                inputs[n] = tensorInfo(input.type().tensortype());
                values[n] = inputs[n];
            } else {
                unsupported("input '" + n + "' is neither a tensor nor a state");
            }
            params += (params.empty() ? "" : ", ") + typeText(input.type()) + " " + n;
        }

        const auto& body = block->second;
        if (body.inputs_size() > 0) {
            unsupported("the function's block declares its own inputs (a nested block)");
        }
        std::string statements;
        for (const auto& op : body.operations()) {
            statements += operation(name, op, defined, values);
        }
        where_ = "function '" + name + "'";
        std::string outputs;
        for (const auto& out : body.outputs()) {
            if (!defined.count(out) || states.count(out)) {
                damaged("output '" + out + "' is not a value defined in the function");
            }
            outputs += (outputs.empty() ? "" : ", ") + out;
        }
        if (body.outputs_size() == 0) {
            damaged("the function has no outputs");
        }

        std::string attributes;
        const auto described = described_.find(name);
        if (described != described_.end()) {
            attributes = checkDescription(described->second, inputs, states, values, body);
        }
        return "    func " + name + "<" + milOpset + ">(" + params + ")" + attributes + " {\n" + statements +
               "        } -> (" + outputs + ");\n";
    }

    std::string checkDescription(const Described& d, const std::map<std::string, TensorInfo>& inputs,
                                 const std::map<std::string, TensorInfo>& states,
                                 const std::map<std::string, TensorInfo>& values, const pb::Block& body) const {
        std::set<std::string> seen;
        for (const auto& f : *d.inputs) {
            const auto& array = arrayFeature(f, false);
            const auto it = inputs.find(f.name());
            if (it == inputs.end()) {
                damaged("the description names input '" + f.name() + "', which the function does not take");
            }
            checkFeature(f, array, it->second);
            seen.insert(f.name());
        }
        for (const auto& [n, info] : inputs) {
            if (!seen.count(n)) damaged("input '" + n + "' is missing from the description");
        }
        for (const auto& f : *d.states) {
            const auto& array = arrayFeature(f, true);
            const auto it = states.find(f.name());
            if (it == states.end()) {
                damaged("the description names state '" + f.name() + "', which the function does not take");
            }
            checkFeature(f, array, it->second);
            seen.insert(f.name());
        }
        for (const auto& [n, info] : states) {
            if (!seen.count(n)) damaged("state '" + n + "' is missing from the description");
        }
        const std::set<std::string> outputs(body.outputs().begin(), body.outputs().end());
        for (const auto& f : *d.outputs) {
            const auto& array = arrayFeature(f, false);
            if (!outputs.count(f.name())) {
                damaged("the description names output '" + f.name() + "', which the function does not return");
            }
            const auto value = values.find(f.name());
            if (value == values.end()) {
                damaged("output '" + f.name() + "' is not a tensor");
            }
            checkFeature(f, array, value->second);
        }
        return flexibleShapes(d, inputs);
    }

    std::string operation(const std::string& function, const pb::Operation& op, std::set<std::string>& defined,
                          std::map<std::string, TensorInfo>& values) {
        std::string debugName;
        const auto nameAttribute = op.attributes().find("name");
        if (nameAttribute != op.attributes().end() && nameAttribute->second.immediatevalue().tensor().strings().values_size() == 1) {
            debugName = nameAttribute->second.immediatevalue().tensor().strings().values(0);
        }
        where_ = "function '" + function + "', operation '" + op.type() + "'" +
                 (debugName.empty() ? std::string() : " ('" + debugName + "')");
        identifier(op.type(), "operation type");
        if (op.blocks_size() > 0) {
            unsupported("nested blocks are not supported");
        }
        std::string line = "            ";
        for (int k = 0; k < op.outputs_size(); ++k) {
            const auto& out = op.outputs(k);
            const std::string& n = identifier(out.name(), "output name");
            if (defined.count(n)) {
                damaged("output '" + n + "' is already defined");
            }
            line += (k ? ", " : "") + typeText(out.type()) + " " + n;
        }
        if (op.outputs_size() > 0) {
            line += " = ";
        }
        line += op.type() + "(";
        std::map<std::string, const pb::Argument*> sorted;
        for (const auto& [key, argument] : op.inputs()) {
            sorted[key] = &argument;
        }
        const std::string operationWhere = where_;
        bool first = true;
        for (const auto& [key, argument] : sorted) {
            where_ = operationWhere + ", parameter '" + key + "'";
            identifier(key, "parameter");
            if (argument->arguments_size() == 0) {
                damaged("the parameter is bound to nothing");
            }
            std::vector<std::string> bindings;
            for (const auto& b : argument->arguments()) {
                if (b.has_name()) {
                    if (!defined.count(b.name())) {
                        damaged("'" + b.name() + "' is used before it is defined");
                    }
                    bindings.push_back(b.name());
                } else if (b.has_value()) {
                    bindings.push_back(literal(b.value()));
                } else {
                    damaged("a binding holds neither a name nor a value");
                }
            }
            std::string text = bindings.front();
            if (bindings.size() > 1) {
                text = "(";
                for (std::size_t k = 0; k < bindings.size(); ++k) text += (k ? ", " : "") + bindings[k];
                text += ")";
            }
            line += (first ? "" : ", ") + key + " = " + text;
            first = false;
        }
        where_ = operationWhere;
        line += ")";
        if (!op.attributes().empty()) {
            line += attributeList(op.attributes());
        }
        for (const auto& out : op.outputs()) {
            defined.insert(out.name());
            if (out.type().has_tensortype()) {
                values[out.name()] = tensorInfo(out.type().tensortype());
            }
        }
        return line + ";\n";
    }

    std::string metadata(const std::vector<std::string>& names) const {
        const auto& d = model_.description();
        nlohmann::json entry;
        entry["metadataOutputVersion"] = "3.0";
        entry["specificationVersion"] = model_.specificationversion();
        entry["modelType"] = {{"name", "MLModelType_mlProgram"}};
        nlohmann::json user = nlohmann::json::object();
        for (const auto& [key, value] : d.metadata().userdefined()) {
            user[key] = value;
        }
        entry["userDefinedMetadata"] = user;
        if (!d.metadata().shortdescription().empty()) entry["shortDescription"] = d.metadata().shortdescription();
        if (!d.metadata().author().empty()) entry["author"] = d.metadata().author();
        if (!d.metadata().license().empty()) entry["license"] = d.metadata().license();
        if (!d.metadata().versionstring().empty()) entry["version"] = d.metadata().versionstring();
        if (!defaultFunction_.empty()) {
            entry["defaultFunctionName"] = defaultFunction_;
            entry["functions"] = nlohmann::json::array();
            for (const auto& n : names) entry["functions"].push_back({{"name", n}});
        }
        return nlohmann::json::array({entry}).dump(2) + "\n";
    }

    const pb::Model& model_;
    const std::filesystem::path& file_;
    std::string where_;
    std::map<std::string, Described> described_;
    std::string defaultFunction_;
    ProgramTranslator::Result result_;
};

}  // namespace

ProgramTranslator::Result ProgramTranslator::translate(const pb::Model& model, const std::filesystem::path& modelFile) {
    return Translator(model, modelFile).run();
}

}  // namespace coreml::package
