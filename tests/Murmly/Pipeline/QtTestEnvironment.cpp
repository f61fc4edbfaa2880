// Every test executable of this folder runs inside one QApplication: on the test desktop's X11
// display when there is one, otherwise on Qt's offscreen platform.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class QtTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        qputenv("QT_QPA_PLATFORM", display && *display ? "xcb" : "offscreen");
        application_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { application_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "murmly-tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);

}  // namespace
