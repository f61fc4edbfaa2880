#pragma once
// A home of its own for a Murmly process that a test starts: HOME and the XDG folders made
// (private) under it, Qt on X11, and, for a run that dictates, the user's onboarding done with the
// fixture Parakeet model installed as the chosen engine's.
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

#include <filesystem>
#include <fstream>

namespace desktoptest {

// This process's environment for a program run with a home of its own.
inline QProcessEnvironment environmentInHome(const QString& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString path = home + "/" + folder;
        QDir().mkpath(path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert(folder, path);
    }
    environment.insert("HOME", home);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    return environment;
}

// The fixture Parakeet model where Murmly looks for the installed one, in the home's data folder.
inline void installParakeetModel(const QString& home) {
    const std::filesystem::path models =
        std::filesystem::path(home.toStdString()) / "XDG_DATA_HOME/Sonaric/Models/parakeet-tdt-0.6b-v3-coreml";
    std::filesystem::create_directories(models);
    std::filesystem::copy(std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "parakeet" / "parakeet-tdt-0.6b-v3-coreml",
                          models, std::filesystem::copy_options::recursive);
}

// environmentInHome for a user who finished onboarding with Parakeet, whose model is installed.
inline QProcessEnvironment environmentReadyToDictate(const QString& home) {
    QProcessEnvironment environment = environmentInHome(home);
    const std::filesystem::path settings = std::filesystem::path(home.toStdString()) / "XDG_CONFIG_HOME/Murmly/settings.json";
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"isOnboardingComplete": true, "selectedSTTEngine": "parakeet"})";
    installParakeetModel(home);
    return environment;
}

}  // namespace desktoptest
