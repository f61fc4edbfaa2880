#pragma once

#include "Platform/CoreML/Mil/DType.hpp"
#include "Platform/CoreML/Package/CoreMLModel.pb.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace coreml::package {

/// Writes an ML program's model file as the program text of a compiled folder: the same
/// functions, operations, names, types, bindings and weight references, with the description's
/// flexible input shapes as each function's FlexibleShapeInformation.
///
/// Checks what the text cannot carry or what the loader would misread: names are identifiers,
/// defined before use and defined once; tensor types have as many dimensions as their rank;
/// inline values hold exactly their element count; weight references stay inside the model's
/// folder; the description names the program's inputs, outputs and states with matching types
/// and shapes. Throws MLModelError `damaged` (naming the function, operation and parameter) or
/// `unsupported` (image features, nested blocks, unknown ranks, unknown data types).
class ProgramTranslator {
public:
    /// A weight blob the program refers to, checked against its file before the copy.
    struct BlobReference {
        std::filesystem::path file;          ///< relative to `@model_path` (e.g. weights/weight.bin)
        std::uint64_t offset = 0;            ///< of the blob's metadata record
        mil::DType dtype = mil::DType::fp32;
        std::vector<std::int64_t> shape;
        std::string where;                   ///< function, operation and parameter, for messages
    };

    /// What a compiled folder holds besides the weight files.
    struct Result {
        std::string programText;             ///< model.mil
        std::string metadataJson;            ///< metadata.json
        std::vector<BlobReference> blobs;
    };

    /// `modelFile` only names the file in messages.
    static Result translate(const pb::Model& model, const std::filesystem::path& modelFile);
};

}  // namespace coreml::package
