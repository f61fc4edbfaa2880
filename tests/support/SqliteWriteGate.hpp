#pragma once
// Holds back every SQLite write of this process until the test lets it go, to prove that a thread
// (the GUI thread) never waits for the database: while the gate is closed, a connection that asks
// for the write lock of a WAL database (the WAL write lock, shared-memory lock 0) waits at the
// gate, except on the thread that closed it, whose requests are counted and let through (waiting
// there would hang the test instead of failing it).
//
// The gate is an SQLite VFS made the default on first use; it passes everything else to the VFS
// that was the default before. Connections opened before that use the old VFS and are not seen,
// so a fixture makes the gate before it opens its database.
#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace murmly::testing {

class SqliteWriteGate {
public:
    SqliteWriteGate() { install(); }
    ~SqliteWriteGate() { open(); }
    SqliteWriteGate(const SqliteWriteGate&) = delete;
    SqliteWriteGate& operator=(const SqliteWriteGate&) = delete;

    // Writes of other threads wait from now on; this thread's are counted.
    void close() {
        std::lock_guard lock(state().mutex);
        state().closed = true;
        state().owner = std::this_thread::get_id();
        state().ownerWrites = 0;
    }
    // Lets the waiting writes go on.
    void open() {
        {
            std::lock_guard lock(state().mutex);
            state().closed = false;
        }
        state().changed.notify_all();
    }
    // How many connections wait at the gate now.
    std::size_t waiting() const {
        std::lock_guard lock(state().mutex);
        return state().waiting;
    }
    // How many times the thread that closed the gate asked for the write lock since.
    std::size_t writesOfClosingThread() const {
        std::lock_guard lock(state().mutex);
        return state().ownerWrites;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool closed = false;
        std::thread::id owner;
        std::size_t ownerWrites = 0;
        std::size_t waiting = 0;
        sqlite3_vfs* base = nullptr;
    };
    static State& state() {
        static State instance;
        return instance;
    }

    // Called before a connection takes the write lock.
    static void pass() {
        std::unique_lock lock(state().mutex);
        if (!state().closed) return;
        if (std::this_thread::get_id() == state().owner) {
            ++state().ownerWrites;
            return;
        }
        ++state().waiting;
        state().changed.wait(lock, [] { return !state().closed; });
        --state().waiting;
    }

    // A file of the gate's VFS: the base VFS's file follows it in the same block.
    struct File {
        sqlite3_file file;
        sqlite3_file* base;
    };
    static sqlite3_file* base(sqlite3_file* file) { return reinterpret_cast<File*>(file)->base; }

    static const sqlite3_io_methods& methods() {
        static const sqlite3_io_methods instance = {
            3,
            [](sqlite3_file* f) {
                sqlite3_file* b = base(f);
                return b->pMethods->xClose(b);
            },
            [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
                return base(f)->pMethods->xRead(base(f), data, amount, offset);
            },
            [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
                return base(f)->pMethods->xWrite(base(f), data, amount, offset);
            },
            [](sqlite3_file* f, sqlite3_int64 size) { return base(f)->pMethods->xTruncate(base(f), size); },
            [](sqlite3_file* f, int flags) { return base(f)->pMethods->xSync(base(f), flags); },
            [](sqlite3_file* f, sqlite3_int64* size) { return base(f)->pMethods->xFileSize(base(f), size); },
            [](sqlite3_file* f, int level) { return base(f)->pMethods->xLock(base(f), level); },
            [](sqlite3_file* f, int level) { return base(f)->pMethods->xUnlock(base(f), level); },
            [](sqlite3_file* f, int* out) { return base(f)->pMethods->xCheckReservedLock(base(f), out); },
            [](sqlite3_file* f, int op, void* arg) {
                return base(f)->pMethods->xFileControl(base(f), op, arg);
            },
            [](sqlite3_file* f) { return base(f)->pMethods->xSectorSize(base(f)); },
            [](sqlite3_file* f) { return base(f)->pMethods->xDeviceCharacteristics(base(f)); },
            [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
                return base(f)->pMethods->xShmMap(base(f), region, size, extend, out);
            },
            [](sqlite3_file* f, int offset, int count, int flags) {
                if (offset == 0 && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE)) pass();
                return base(f)->pMethods->xShmLock(base(f), offset, count, flags);
            },
            [](sqlite3_file* f) { base(f)->pMethods->xShmBarrier(base(f)); },
            [](sqlite3_file* f, int remove) { return base(f)->pMethods->xShmUnmap(base(f), remove); },
            [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
                return base(f)->pMethods->xFetch(base(f), offset, amount, out);
            },
            [](sqlite3_file* f, sqlite3_int64 offset, void* data) {
                return base(f)->pMethods->xUnfetch(base(f), offset, data);
            },
        };
        return instance;
    }

    static void install() {
        static const bool installed = [] {
            State& s = state();
            s.base = sqlite3_vfs_find(nullptr);
            static sqlite3_vfs vfs = *s.base;
            vfs.pNext = nullptr;
            vfs.zName = "murmly-test-write-gate";
            vfs.szOsFile = static_cast<int>(sizeof(File)) + s.base->szOsFile;
            vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
                auto* file = reinterpret_cast<File*>(f);
                file->base = reinterpret_cast<sqlite3_file*>(file + 1);
                const int status = state().base->xOpen(state().base, name, file->base, flags, outFlags);
                // Only files the base opened get methods (and so a close).
                file->file.pMethods = file->base->pMethods ? &methods() : nullptr;
                return status;
            };
            // The rest is the base's, called with the base's own VFS (which its functions may read).
            vfs.xDelete = [](sqlite3_vfs*, const char* name, int sync) {
                return state().base->xDelete(state().base, name, sync);
            };
            vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
                return state().base->xAccess(state().base, name, flags, out);
            };
            vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
                return state().base->xFullPathname(state().base, name, size, out);
            };
            vfs.xDlOpen = [](sqlite3_vfs*, const char* name) {
                return state().base->xDlOpen(state().base, name);
            };
            vfs.xDlError = [](sqlite3_vfs*, int size, char* out) {
                state().base->xDlError(state().base, size, out);
            };
            vfs.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) {
                return state().base->xDlSym(state().base, handle, symbol);
            };
            vfs.xDlClose = [](sqlite3_vfs*, void* handle) { state().base->xDlClose(state().base, handle); };
            vfs.xRandomness = [](sqlite3_vfs*, int size, char* out) {
                return state().base->xRandomness(state().base, size, out);
            };
            vfs.xSleep = [](sqlite3_vfs*, int micros) { return state().base->xSleep(state().base, micros); };
            vfs.xCurrentTime = [](sqlite3_vfs*, double* out) {
                return state().base->xCurrentTime(state().base, out);
            };
            vfs.xGetLastError = [](sqlite3_vfs*, int size, char* out) {
                return state().base->xGetLastError(state().base, size, out);
            };
            vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
                return state().base->xCurrentTimeInt64(state().base, out);
            };
            vfs.xSetSystemCall = [](sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
                return state().base->xSetSystemCall(state().base, name, call);
            };
            vfs.xGetSystemCall = [](sqlite3_vfs*, const char* name) {
                return state().base->xGetSystemCall(state().base, name);
            };
            vfs.xNextSystemCall = [](sqlite3_vfs*, const char* name) {
                return state().base->xNextSystemCall(state().base, name);
            };
            return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
        }();
        (void)installed;
    }
};

}  // namespace murmly::testing
