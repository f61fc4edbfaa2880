#pragma once

#include <stdexcept>
#include <string>

namespace foundation {

/// The shape most of our error types share: one case of an enumeration, for code to branch on,
/// and a description for people, which is also what(). A type adds its own payload (a path, a
/// detail text, a status) and its makers or constructor, which write the description.
template <class Case>
class CaseError : public std::runtime_error {
public:
    CaseError(Case errorCase, const std::string& description) : std::runtime_error(description), case_(errorCase) {}

    Case errorCase() const noexcept { return case_; }
    std::string description() const { return what(); }

private:
    Case case_;
};

}  // namespace foundation
