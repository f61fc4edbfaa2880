#pragma once

#include "Platform/CoreML/Mil/Ast.hpp"

#include <filesystem>
#include <string_view>

namespace coreml::mil {

/// Parses the text of a model.mil file (both the long `tensor<string, []>("x")` and the short
/// `string("x")` spelling of scalars, hexadecimal and decimal floats, `?` extents, several
/// functions, state parameters, outputs-free statements). Throws coreml::MLModelError:
/// `damaged` for malformed text (with the line), `unsupported` for nested blocks.
/// `file` only names the file in error messages.
Program parseProgram(std::string_view text, const std::filesystem::path& file);

}  // namespace coreml::mil
