#include "Platform/Persistence/ModelContainer.hpp"
#include "Platform/Persistence/PersistenceError.hpp"
#include "tests/support/StorageFaults.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sys/stat.h>

namespace {

using persistence::Database;
using persistence::ModelContainer;
using persistence::PersistenceError;
using persistence::Schema;
using murmly::testing::FullDisk;
using murmly::testing::SqliteLockHolder;
using murmly::testing::WithoutFileOverride;

// A minimal stored type: one row per note.
class Note : public persistence::PersistentModel {
public:
    Note(std::string id, std::string body) : id_(std::move(id)), body_(std::move(body)) {}
    std::string entityName() const override { return "Note"; }
    std::string persistentIdentifier() const override { return id_; }
    void insertRow(Database& database) const override {
        database.prepare("INSERT INTO note (id, body) VALUES (?1, ?2)").bind(1, id_).bind(2, body_).run();
    }
    void deleteRow(Database& database) const override {
        database.prepare("DELETE FROM note WHERE id = ?1").bind(1, id_).run();
    }
    const std::string& body() const { return body_; }

private:
    std::string id_;
    std::string body_;
};

Schema noteSchema(std::string version = "1.0.0") {
    return {std::move(version), {"CREATE TABLE note (id TEXT PRIMARY KEY NOT NULL, body TEXT NOT NULL)"}};
}

std::vector<std::string> bodies(ModelContainer& container) {
    auto query = container.mainContext().database().prepare("SELECT body FROM note ORDER BY rowid");
    std::vector<std::string> result;
    while (query.step()) result.push_back(query.text(0));
    return result;
}

unsigned mode(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

class ModelContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("persistence-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::filesystem::path root_;
};

TEST_F(ModelContainerTest, CreatesPrivateFilesAndKeepsTheSchemaVersion) {
    const auto path = root_ / "a" / "b" / "store.sqlite";
    {
        ModelContainer container(path, noteSchema());
        EXPECT_EQ(container.storedSchemaVersion(), "1.0.0");
        container.mainContext().insert(std::make_shared<Note>("1", "x"));
        container.mainContext().save();
        EXPECT_EQ(mode(path), 0600u);
        EXPECT_EQ(mode(path.string() + "-wal"), 0600u);
        EXPECT_EQ(mode(root_ / "a"), 0700u);
        EXPECT_EQ(mode(root_ / "a" / "b"), 0700u);
    }
    ModelContainer reopened(path, noteSchema());
    EXPECT_EQ(reopened.storedSchemaVersion(), "1.0.0");
    EXPECT_EQ(bodies(reopened), std::vector<std::string>{"x"});

    try {
        ModelContainer other(path, noteSchema("2.0.0"));
        FAIL() << "a store of another version was opened";
    } catch (const PersistenceError& error) {
        EXPECT_EQ(error.errorCase(), PersistenceError::Case::schemaMismatch);
        EXPECT_NE(error.description().find("1.0.0"), std::string::npos);
    }
}

TEST_F(ModelContainerTest, AnExistingLooseFileIsNarrowedAndAForeignFileIsRefused) {
    const auto loose = root_ / "loose.sqlite";
    std::ofstream(loose).close();
    ::chmod(loose.c_str(), 0644);
    ModelContainer container(loose, noteSchema());
    EXPECT_EQ(mode(loose), 0600u);

    const auto foreign = root_ / "foreign.sqlite";
    std::ofstream(foreign) << "this is not a database, just some text that is long enough to have a header";
    try {
        ModelContainer refused(foreign, noteSchema());
        FAIL() << "a text file was opened as a store";
    } catch (const PersistenceError& error) {
        EXPECT_EQ(error.errorCase(), PersistenceError::Case::openFailed);
    }
}

// A truncated, bit-flipped or foreign store file is refused when it opens, with the store's own
// error, so that it can be set aside; never a crash, and never a store that fails later.
TEST_F(ModelContainerTest, DamagedAndForeignFilesAreRefusedOnOpening) {
    const auto good = root_ / "good.sqlite";
    {
        ModelContainer container(good, noteSchema());
        for (int k = 0; k < 200; ++k) container.mainContext().insert(std::make_shared<Note>(std::to_string(k), std::string(100, 'a' + k % 26)));
        container.mainContext().save();
    }
    std::ifstream in(good, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 20480u);
    auto flipped = [&](std::vector<std::size_t> offsets) {
        std::string copy = bytes;
        for (std::size_t at : offsets) copy[at] = static_cast<char>(copy[at] ^ 0x5A);
        return copy;
    };
    struct Case {
        const char* name;
        std::string contents;
    };
    const std::vector<Case> cases{
        {"cut inside the header", bytes.substr(0, 60)},
        {"cut after the first page", bytes.substr(0, 4096)},
        {"cut in half", bytes.substr(0, bytes.size() / 2)},
        {"page size flipped", flipped({16, 17})},
        {"page count flipped", flipped({28, 29, 30, 31})},
        {"schema page flipped", flipped({100, 120, 200, 3000, 4000})},
        {"table pages flipped", flipped({4096 + 8, 4096 + 500, 8192 + 3, 8192 + 2000})},
        {"page headers flipped", flipped({8192, 12288, 16384, 20480})},
        {"every 509th byte flipped", [&] {
             std::vector<std::size_t> offsets;
             for (std::size_t at = 0; at < bytes.size(); at += 509) offsets.push_back(at);
             return flipped(offsets);
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = root_ / (std::string(c.name) + ".sqlite");
        std::ofstream(path, std::ios::binary) << c.contents;
        try {
            ModelContainer container(path, noteSchema());
            ADD_FAILURE() << "opened";
        } catch (const PersistenceError& error) {
            EXPECT_EQ(error.errorCase(), PersistenceError::Case::openFailed) << error.description();
        }
    }

    // A database of another program: a table of our name, but not ours.
    const auto foreign = root_ / "foreign-schema.sqlite";
    {
        ModelContainer other(foreign, {"1.0.0", {"CREATE TABLE other (x INTEGER)"}});
        other.mainContext().database().execute("DELETE FROM schema_metadata");
        other.mainContext().database().execute("CREATE TABLE note (x INTEGER)");
    }
    try {
        ModelContainer container(foreign, noteSchema());
        ADD_FAILURE() << "a store of another schema was opened";
    } catch (const PersistenceError& error) {
        EXPECT_EQ(error.errorCase(), PersistenceError::Case::openFailed) << error.description();
    }
}

// Faults that pass are not damage: the store stays where it is, is read where it can be, and
// what waits to be saved is written once the fault has gone.
TEST_F(ModelContainerTest, AWriteLockHeldByAnotherProgramNeitherStopsTheOpenNorLosesASave) {
    const auto path = root_ / "store.sqlite";
    {
        ModelContainer container(path, noteSchema());
        container.mainContext().insert(std::make_shared<Note>("1", "kept"));
        container.mainContext().save();
    }
    SqliteLockHolder locker(path, "INSERT INTO note (id, body) VALUES ('L', 'locker')");
    ASSERT_TRUE(locker.held());
    ModelContainer container(path, noteSchema());
    EXPECT_FALSE(container.isReadOnly());
    EXPECT_EQ(bodies(container), std::vector<std::string>{"kept"});
    auto& context = container.mainContext();
    context.insert(std::make_shared<Note>("2", "while locked"));
    try {
        context.save();
        FAIL() << "saved under another program's write lock";
    } catch (const PersistenceError& error) {
        EXPECT_TRUE(error.isPassing()) << error.description();
        EXPECT_FALSE(error.isDamage());
    }
    EXPECT_TRUE(context.hasChanges());
    locker.release();
    context.save();
    EXPECT_EQ(bodies(container), (std::vector<std::string>{"kept", "locker", "while locked"}));
}

// A second container on the same file in this process (another thread's connection) while
// another program writes: opening it must not drop the locks the first one holds (POSIX locks
// belong to the process), or the other program, ending last as far as it can tell, folds the
// write-ahead log away under the first connection.
TEST_F(ModelContainerTest, ASecondContainerOnTheFileKeepsTheFirstOnesLocks) {
    const auto path = root_ / "store.sqlite";
    {
        ModelContainer earlier(path, noteSchema());
        earlier.mainContext().insert(std::make_shared<Note>("1", "earlier"));
        earlier.mainContext().save();
    }
    auto locker = std::make_unique<SqliteLockHolder>(path, "INSERT INTO note (id, body) VALUES ('L', 'locker')");
    ASSERT_TRUE(locker->held());
    ModelContainer first(path, noteSchema());
    EXPECT_EQ(bodies(first), std::vector<std::string>{"earlier"});
    ModelContainer second(path, noteSchema());
    locker.reset();  // commits and closes
    second.mainContext().insert(std::make_shared<Note>("2", "second"));
    second.mainContext().save();
    ModelContainer third(path, noteSchema());
    EXPECT_EQ(bodies(third), (std::vector<std::string>{"earlier", "locker", "second"}));
    EXPECT_EQ(bodies(first), (std::vector<std::string>{"earlier", "locker", "second"}));
}

TEST_F(ModelContainerTest, AStoreThatCannotBeWrittenIsReadUntilItCanBeWritten) {
    struct Case {
        const char* name;
        std::filesystem::path protect;  // made read-only: the file itself, or its folder
        unsigned protectedMode;
        unsigned writableMode;
    };
    for (const Case& c : {Case{"file", "store.sqlite", 0444, 0600}, Case{"folder", "", 0555, 0700}}) {
        SCOPED_TRACE(c.name);
        const auto folder = root_ / c.name;
        const auto path = folder / "store.sqlite";
        {
            ModelContainer container(path, noteSchema());
            container.mainContext().insert(std::make_shared<Note>("1", "kept"));
            container.mainContext().save();
        }
        const auto protect = folder / c.protect;
        ASSERT_EQ(::chmod(protect.c_str(), c.protectedMode), 0);
        {
            WithoutFileOverride asUser;
            try {
                ModelContainer refused(path, noteSchema());
                ADD_FAILURE() << "opened for writing";
            } catch (const PersistenceError& error) {
                EXPECT_EQ(error.errorCase(), PersistenceError::Case::unavailable) << error.description();
            }
            auto container = ModelContainer::openForReading(path, noteSchema());
            EXPECT_TRUE(container->isReadOnly());
            EXPECT_EQ(bodies(*container), std::vector<std::string>{"kept"});
            auto& context = container->mainContext();
            context.insert(std::make_shared<Note>("2", "waited"));
            EXPECT_THROW(context.save(), PersistenceError);
            EXPECT_TRUE(context.hasChanges());
            ASSERT_EQ(::chmod(protect.c_str(), c.writableMode), 0);
            context.save();  // opens the file for writing now
            EXPECT_FALSE(container->isReadOnly());
            EXPECT_EQ(bodies(*container), (std::vector<std::string>{"kept", "waited"}));
        }
        ModelContainer reopened(path, noteSchema());
        EXPECT_EQ(bodies(reopened), (std::vector<std::string>{"kept", "waited"}));
    }
}

TEST_F(ModelContainerTest, AFullDiskNeitherSetsTheStoreAsideNorLosesASave) {
    FullDisk disk(root_ / "disk");
    std::cout << "full disk: " << disk.kind() << "\n";
    const auto path = root_ / "disk" / "store.sqlite";
    {
        ModelContainer container(path, noteSchema());
        for (const char* body : {"one", "two", "three"}) {
            container.mainContext().insert(std::make_shared<Note>(body, body));
        }
        container.mainContext().save();
    }
    disk.fill();
    std::unique_ptr<ModelContainer> container;
    try {
        container = std::make_unique<ModelContainer>(path, noteSchema());
    } catch (const PersistenceError& error) {
        ASSERT_EQ(error.errorCase(), PersistenceError::Case::unavailable) << error.description();
        container = ModelContainer::openForReading(path, noteSchema());
    }
    auto& context = container->mainContext();
    context.insert(std::make_shared<Note>("four", std::string(200000, 'x')));
    EXPECT_THROW(context.save(), PersistenceError);
    EXPECT_TRUE(context.hasChanges());
    disk.free();
    context.save();
    container.reset();
    ModelContainer reopened(path, noteSchema());
    const auto stored = bodies(reopened);
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[2], "three");
    EXPECT_EQ(stored[3].size(), 200000u);
}

TEST_F(ModelContainerTest, ValuesAreBoundNotPastedIntoStatements) {
    ModelContainer container(root_ / "s.sqlite", noteSchema());
    const std::vector<std::string> hostile = {"it's", "'); DROP TABLE note; --", "100% _done_ \\ \"q\"", "emoji \xF0\x9F\x8E\x99 é"};
    int id = 0;
    for (const auto& body : hostile) container.mainContext().insert(std::make_shared<Note>(std::to_string(id++), body));
    container.mainContext().save();
    EXPECT_EQ(bodies(container), hostile);
}

TEST_F(ModelContainerTest, AFailedSaveKeepsEveryStagedChangeForTheNextSave) {
    ModelContainer container(root_ / "s.sqlite", noteSchema());
    auto& context = container.mainContext();
    int notified = 0;
    context.addChangeObserver([&] { ++notified; });

    auto first = std::make_shared<Note>("1", "first");
    context.insert(first);
    context.save();
    EXPECT_TRUE(first->isPersisted());
    EXPECT_EQ(notified, 1);

    // A second object with the same id breaks the primary key: the whole save rolls back.
    auto good = std::make_shared<Note>("2", "good");
    auto clash = std::make_shared<Note>("1", "clash");
    context.insert(good);
    context.insert(clash);
    EXPECT_THROW(context.save(), PersistenceError);
    EXPECT_TRUE(context.hasChanges());
    EXPECT_FALSE(good->isPersisted());
    EXPECT_EQ(bodies(container), std::vector<std::string>{"first"});
    EXPECT_EQ(notified, 1);

    context.remove(clash);  // staged only: dropping it writes nothing
    context.remove(first);
    context.save();
    EXPECT_EQ(bodies(container), std::vector<std::string>{"good"});
    EXPECT_FALSE(first->isPersisted());
    EXPECT_FALSE(context.hasChanges());
    EXPECT_EQ(notified, 2);

    context.save();  // nothing staged: nothing written, nobody told
    EXPECT_EQ(notified, 2);
}

TEST_F(ModelContainerTest, AStoreMovesWithItsLogAndIndex) {
    const auto from = root_ / "store.sqlite";
    const auto to = root_ / "store.sqlite.aside";
    for (const char* suffix : {"", "-wal", "-shm"}) std::ofstream(from.string() + suffix) << "part" << suffix;
    std::error_code error;
    ModelContainer::moveStore(from, to, error);
    EXPECT_FALSE(error);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_FALSE(std::filesystem::exists(from.string() + suffix)) << suffix;
        std::ifstream moved(to.string() + suffix);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), std::string("part") + suffix);
    }
    // Without companions only the file moves; without the file nothing does.
    std::ofstream(from) << "alone";
    ModelContainer::moveStore(from, root_ / "alone.sqlite", error);
    EXPECT_FALSE(error);
    EXPECT_TRUE(std::filesystem::exists(root_ / "alone.sqlite"));
    std::ofstream(from.string() + "-wal") << "orphan";
    ModelContainer::moveStore(from, root_ / "none.sqlite", error);
    EXPECT_TRUE(error);
    EXPECT_TRUE(std::filesystem::exists(from.string() + "-wal"));
}

}  // namespace
