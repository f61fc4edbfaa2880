#include "Platform/CoreML/Package/ModelProtoReader.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/ProgramModel.hpp"
#include "Platform/Foundation/LogSink.hpp"
#include "Platform/Foundation/RegularFile.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <optional>
#include <string>

namespace coreml::package {

namespace {

void routeLibraryLog() {
    // The protocol-buffer library prints its complaints about a damaged file to standard error;
    // we report the failure ourselves, so its details go to our log at debug level.
    static std::once_flag once;
    std::call_once(once, [] {
        google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string& message) {
            foundation::LogSink::write(foundation::LogSink::Type::debug, "CoreML", "ModelCompiler", message);
        });
    });
}

std::string unknownField(const google::protobuf::Message& message);

template <class Map>
std::string unknownFieldInValues(const Map& map) {
    for (const auto& [key, value] : map) {
        auto found = unknownField(value);
        if (!found.empty()) return found;
    }
    return {};
}

/// The values of a map field of the program's messages, read through the generated accessors:
/// reflection would first copy the whole map (every block and operation below it) into a list.
std::optional<std::string> unknownFieldInMap(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field) {
    const int number = field->number();
    if (const auto* program = dynamic_cast<const pb::Program*>(&message)) {
        return number == pb::Program::kFunctionsFieldNumber ? unknownFieldInValues(program->functions())
                                                            : unknownFieldInValues(program->attributes());
    }
    if (const auto* function = dynamic_cast<const pb::Function*>(&message)) {
        return number == pb::Function::kBlockSpecializationsFieldNumber ? unknownFieldInValues(function->block_specializations())
                                                                        : unknownFieldInValues(function->attributes());
    }
    if (const auto* block = dynamic_cast<const pb::Block*>(&message)) return unknownFieldInValues(block->attributes());
    if (const auto* operation = dynamic_cast<const pb::Operation*>(&message)) {
        return number == pb::Operation::kInputsFieldNumber ? unknownFieldInValues(operation->inputs())
                                                           : unknownFieldInValues(operation->attributes());
    }
    if (const auto* tensor = dynamic_cast<const pb::TensorType*>(&message)) return unknownFieldInValues(tensor->attributes());
    return std::nullopt;
}

/// The first field of `message` or of any message inside it that this schema does not declare:
/// "field N of Message", or empty when there is none.
std::string unknownField(const google::protobuf::Message& message) {
    const auto* reflection = message.GetReflection();
    const auto& unknown = reflection->GetUnknownFields(message);
    if (!unknown.empty()) {
        return "field " + std::to_string(unknown.field(0).number()) + " of " + message.GetDescriptor()->name();
    }
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const auto* field : fields) {
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
            continue;
        }
        if (field->is_map()) {
            if (auto found = unknownFieldInMap(message, field)) {
                if (!found->empty()) return *found;
                continue;
            }
        }
        if (field->is_repeated()) {
            for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
                auto found = unknownField(reflection->GetRepeatedMessage(message, field, k));
                if (!found.empty()) return found;
            }
        } else {
            auto found = unknownField(reflection->GetMessage(message, field));
            if (!found.empty()) return found;
        }
    }
    return {};
}

std::size_t operationCount(const pb::Block& block) {
    std::size_t count = static_cast<std::size_t>(block.operations_size());
    for (const auto& operation : block.operations()) {
        for (const auto& inner : operation.blocks()) count += operationCount(inner);
    }
    return count;
}

std::size_t operationCount(const pb::Program& program) {
    std::size_t count = 0;
    for (const auto& [name, function] : program.functions()) {
        for (const auto& [opset, block] : function.block_specializations()) count += operationCount(block);
    }
    return count;
}

std::string typeName(const pb::Model& model) {
    const auto* field = pb::Model::descriptor()->FindFieldByNumber(static_cast<int>(model.Type_case()));
    return field ? field->name() : "unknown";
}

}  // namespace

pb::Model ModelProtoReader::read(std::string_view bytes, const std::filesystem::path& file) {
    routeLibraryLog();
    pb::Model model;
    google::protobuf::io::CodedInputStream stream(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                  static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)));
    // Values nest inside values (tuples, lists, dictionaries): bound the depth well below the
    // stack's limits.
    stream.SetRecursionLimit(64);
    if (bytes.size() > INT32_MAX || !model.ParseFromCodedStream(&stream) || !stream.ConsumedEntireMessage()) {
        throw MLModelError(MLModelError::Code::damaged,
                           file.string() + ": the model file is damaged or truncated (" +
                               std::to_string(bytes.size()) + " bytes)",
                           file);
    }
    if (model.Type_case() != pb::Model::kMlProgram) {
        std::string what;
        if (model.Type_case() == pb::Model::TYPE_NOT_SET) {
            const auto& unknown = model.GetReflection()->GetUnknownFields(model);
            what = "no model of a known type";
            for (int k = 0; k < unknown.field_count(); ++k) {
                if (unknown.field(k).number() >= 200) {
                    what = "a model of unknown type (field " + std::to_string(unknown.field(k).number()) + ")";
                }
            }
        } else {
            what = "model type " + typeName(model) + " (" + std::to_string(static_cast<int>(model.Type_case())) + ")";
        }
        throw MLModelError(MLModelError::Code::unsupported,
                           file.string() + " holds " + what + ", which is not supported: only ML programs can be loaded",
                           file);
    }
    const int version = model.specificationversion();
    if (version < kFirstVersion || version > kLatestVersion) {
        throw MLModelError(MLModelError::Code::unsupported,
                           file.string() + " has model format version " + std::to_string(version) +
                               (version < kFirstVersion ? ", older than the first with ML programs (6)"
                                                        : ", newer than the latest this reader knows (10)"),
                           file);
    }
    // Checked before anything walks or translates the program, which costs time and memory
    // with every operation.
    const std::size_t operations = operationCount(model.mlprogram());
    if (operations > kMaxOperations) {
        throw MLModelError(MLModelError::Code::unsupported,
                           file.string() + " holds an ML program of " + std::to_string(operations) +
                               " operations, more than the " + std::to_string(kMaxOperations) + " this reader accepts",
                           file);
    }
    // Newer description fields only describe; a field inside the program that we do not know
    // could change what it computes, so it is refused.
    const std::string unknown = unknownField(model.mlprogram());
    if (!unknown.empty()) {
        throw MLModelError(MLModelError::Code::unsupported,
                           file.string() + ": the ML program holds " + unknown + ", which this reader does not know", file);
    }
    if (model.mlprogram().version() != 1) {
        throw MLModelError(MLModelError::Code::unsupported,
                           file.string() + " holds an ML program of version " +
                               std::to_string(model.mlprogram().version()) + "; only version 1 is known",
                           file);
    }
    return model;
}

pb::Model ModelProtoReader::readFile(const std::filesystem::path& file) {
    foundation::RegularFile opened(file);
    std::string bytes;
    if (!opened.isOpen() || !opened.readAll(bytes, mil::ProgramModel::kMaxProgramBytes)) {
        throw MLModelError(opened.missing() ? MLModelError::Code::fileNotFound : MLModelError::Code::damaged,
                           opened.problem(), file);
    }
    return read(bytes, file);
}

}  // namespace coreml::package
