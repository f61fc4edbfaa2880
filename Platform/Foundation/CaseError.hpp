#pragma once

#include <exception>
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

/// What an error says, for a message that wraps it: what() of a std::exception (a CaseError's
/// description), "unknown error" for anything else and for no error at all.
inline std::string describe(std::exception_ptr error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace foundation
