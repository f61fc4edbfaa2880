// The application's own files: its settings and its history database.

#include "../Format.hpp"

#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Persistence/ModelContainer.hpp"

#include <string>

namespace hostilefiles {
namespace {

persistence::Schema historySchema() {
    return {"1.0.0", {"CREATE TABLE record (id TEXT PRIMARY KEY NOT NULL, text TEXT NOT NULL, duration REAL)"}};
}

// Seeds that no fixture holds: a settings file and a history database like the application's.
const FormatRegistration registration("application", [](std::vector<Format>& formats, const Seeds& seeds) {
    writeBytes(seeds.generated / "settings.json", R"({"launchAtLogin": true, "selectedModel": "parakeet-tdt-0.6b-v3", )"
                                                  R"("recentLanguages": ["en", "de"], "window": {"x": 10, "y": 20.5}})");
    {
        persistence::ModelContainer store(seeds.generated / "history.sqlite", historySchema());
        for (int k = 0; k < 60; ++k) {
            store.mainContext().database().execute("INSERT INTO record (id, text, duration) VALUES ('" + std::to_string(k) +
                                                    "', 'dictated text number " + std::to_string(k) + "', " + std::to_string(k * 1.5) + ")");
        }
    }
    formats.push_back({"settings", seeds.generated / "settings.json", {}, true, [](const std::filesystem::path& file) {
                           foundation::UserDefaults defaults(file);
                           defaults.set("launchAtLogin", false);
                       }});
    formats.push_back({"history", seeds.generated / "history.sqlite", {}, false, [](const std::filesystem::path& file) {
                           persistence::ModelContainer store(file, historySchema());
                           auto query = store.mainContext().database().prepare("SELECT id, text, duration FROM record");
                           while (query.step()) (void)query.text(1);
                           store.mainContext().database().execute("INSERT INTO record (id, text) VALUES ('new', 'after')");
                       }});
});

}  // namespace
}  // namespace hostilefiles
