// The inotify efsw: what a script's save looks like to the watcher, and that release is final.
#include <efsw/efsw.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only a failing wait lasts this long; the others end as soon as the report arrives.
constexpr auto kTimeout = 5s;
// No case may use this name for a file of its own, because its reports are filtered out.
const char* const kSentinel = "sentinel";

// Saves the way a plain editor does: one open, several write(2) calls, one close.
void save(const std::string& path, const std::vector<std::string>& chunks = {"a", "bb", "ccc"}) {
    // A failed ASSERT returns from save alone: the test is marked as failed, but the caller
    // carries on.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (const std::string& chunk : chunks)
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    ASSERT_EQ(close(fd), 0);
}

// A fresh directory tree under the system's temporary folder, removed on destruction.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "watcher_test.XXXXXX").string();
        // mkdtemp writes the final name into pattern itself. On failure path_ stays empty, which
        // the fixture checks and the destructor takes as nothing to remove.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    // Plain joining, so name may itself hold a '/', as in "lib/patch.txt".
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Holds its own copies of the callback's strings, so a test can read them after the callback has
// returned.
struct Event {
    efsw_watchid id;
    std::string dir;
    std::string name;
    efsw_action action;
    std::string oldName;
};

// What a case expects: the name, the action and the old name of each report, in order.
struct Expected {
    std::string name;
    efsw_action action;
    std::string oldName;
    bool operator==(const Expected& other) const {
        return name == other.name && action == other.action && oldName == other.oldName;
    }
};

// Lets a failed comparison print readable reports, such as "MOVED patch.txt (from
// .patch.txt.swp)".
std::ostream& operator<<(std::ostream& out, const Expected& e) {
    // Indexed by the action's value, so the order must follow efsw's enum, which starts at 1 with
    // EFSW_ADD; slot 0 is only filler.
    static const char* const kActions[] = {"?", "ADD", "DELETE", "MODIFIED", "MOVED"};
    out << kActions[e.action] << ' ' << e.name;
    if (!e.oldName.empty()) out << " (from " << e.oldName << ')';
    return out;
}

// Collects the reports of the watches whose param it is.
class EventLog {
public:
    // A plain function, as the C interface requires; param carries the log, which must outlive the
    // watcher that reports to it.
    static void callback(efsw_watcher, efsw_watchid id, const char* dir, const char* filename,
                         efsw_action action, const char* oldFilename, void* param) {
        static_cast<EventLog*>(param)->add({id, dir, filename, action, oldFilename});
    }

    // The reports before the first one naming `name` with `action`; fails after the timeout.
    std::vector<Event> until(const std::string& name, efsw_action action) {
        std::unique_lock<std::mutex> lock(mutex_);
        size_t at = 0;
        // Each wake-up searches from the start again and leaves at on the match. After a timeout
        // at equals the number of events, so the caller gets everything that was logged.
        const bool seen = changed_.wait_for(lock, kTimeout, [&] {
            for (at = 0; at < events_.size(); ++at)
                if (events_[at].name == name && events_[at].action == action) return true;
            return false;
        });
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(seen) << "no report for " << name;
        return {events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(at)};
    }

private:
    // Runs on the watcher's thread while the test's thread may be waiting in until; the mutex
    // guards events_ between the two.
    void add(Event event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Writes the sentinel and returns what came before it: inotify reports in order, so this is
// everything the case's own actions caused.
std::vector<Event> reportsBeforeSentinel(EventLog& log, const TempDir& dir) {
    save(dir / kSentinel);
    std::vector<Event> result;
    // Creating the sentinel gives an ADD before the MODIFIED that ends the wait, so that ADD has
    // to be dropped. For a new patch.txt the log holds ADD and MODIFIED for it, then ADD and
    // MODIFIED for the sentinel; until returns the first three and the loop keeps two.
    for (Event& e : log.until(kSentinel, EFSW_MODIFIED))
        if (e.name != kSentinel) result.push_back(std::move(e));
    return result;
}

// One row of the table: act changes files once the watch is running, and expected lists the full
// reports in order. outside is a second folder without a watch, for moves in and out.
struct SaveCase {
    const char* label;
    std::vector<std::string> existing; // files in the watched directory before the watch
    std::function<void(const TempDir& watched, const TempDir& outside)> act;
    std::vector<Expected> expected;
};

// Without this, GoogleTest would print the case as raw bytes.
void PrintTo(const SaveCase& c, std::ostream* out) {
    *out << c.label;
}

class WatcherSaveTest : public ::testing::TestWithParam<SaveCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(watched_.path().empty());
        ASSERT_FALSE(outside_.path().empty());
        // Done before the watch is added, so creating these files causes no reports.
        for (const std::string& name : GetParam().existing)
            save(watched_ / name);
        watcher_ = efsw_create(0);
        ASSERT_NE(watcher_, nullptr);
        // The 0 turns off recursion, which the subdirectory case relies on.
        id_ = efsw_addwatch(watcher_, watched_.path().c_str(), EventLog::callback, 0, &log_);
        ASSERT_GT(id_, 0);
        // Starts delivery; from here on the callback may run on another thread.
        efsw_watch(watcher_);
    }
    // Runs even when SetUp failed, so watcher_ may still be null here. Releasing before the
    // members are destroyed also keeps log_ alive for as long as callbacks can arrive.
    void TearDown() override { efsw_release(watcher_); }

    TempDir watched_;
    TempDir outside_;
    EventLog log_;
    efsw_watcher watcher_ = nullptr;
    efsw_watchid id_ = -1;
};

// Whole lists are compared, so a missing, repeated or reordered report fails the case just as a
// wrong one does.
TEST_P(WatcherSaveTest, ReportsEachChangeOnceInOrder) {
    GetParam().act(watched_, outside_);
    std::vector<Expected> reported;
    for (const Event& e : reportsBeforeSentinel(log_, watched_)) {
        EXPECT_EQ(e.id, id_);
        EXPECT_EQ(e.dir, watched_.path() + "/");
        reported.push_back({e.name, e.action, e.oldName});
    }
    EXPECT_EQ(reported, GetParam().expected);
}

const SaveCase kSaveCases[] = {
    {"PlainSaveOfExistingFile",
     {"patch.txt"},
     [](const TempDir& w, const TempDir&) {
         // Four writes between one open and one close must appear as one MODIFIED, not four, so a
         // listener reloads once per save.
         save(w / "patch.txt", {"one", "two", "three", "4"});
     },
     {{"patch.txt", EFSW_MODIFIED, ""}}},
    {"PlainSaveOfNewFile",
     {},
     [](const TempDir& w, const TempDir&) { save(w / "patch.txt"); },
     {{"patch.txt", EFSW_ADD, ""}, {"patch.txt", EFSW_MODIFIED, ""}}},
    {"AtomicSaveThroughTempFile",
     {"patch.txt"},
     [](const TempDir& w, const TempDir&) {
         save(w / ".patch.txt.swp");
         // Both names lie in the watched folder, so the rename is one MOVED that carries the old
         // name, with no separate DELETE or MODIFIED.
         ASSERT_EQ(rename((w / ".patch.txt.swp").c_str(), (w / "patch.txt").c_str()), 0);
     },
     {{".patch.txt.swp", EFSW_ADD, ""},
      {".patch.txt.swp", EFSW_MODIFIED, ""},
      {"patch.txt", EFSW_MOVED, ".patch.txt.swp"}}},
    {"AtomicSaveFromAnotherDirectory",
     {"patch.txt"},
     [](const TempDir& w, const TempDir& o) {
         save(o / "patch.txt");
         // The source folder is not watched, so the old name is unknown and stays empty. rename
         // works only within one filesystem, which is why both folders are made under the same
         // temporary root.
         ASSERT_EQ(rename((o / "patch.txt").c_str(), (w / "patch.txt").c_str()), 0);
     },
     {{"patch.txt", EFSW_MOVED, ""}}},
    {"MovedAway",
     {"patch.txt"},
     [](const TempDir& w, const TempDir& o) {
         // Seen from the watched folder, a file that moves out is gone, hence DELETE.
         ASSERT_EQ(rename((w / "patch.txt").c_str(), (o / "patch.txt").c_str()), 0);
     },
     {{"patch.txt", EFSW_DELETE, ""}}},
    {"DeletedAndRecreated",
     {"patch.txt"},
     [](const TempDir& w, const TempDir&) {
         // Unlinking first makes the save create a new file, so an ADD comes before the MODIFIED,
         // unlike a save over an existing file.
         ASSERT_EQ(unlink((w / "patch.txt").c_str()), 0);
         save(w / "patch.txt");
     },
     {{"patch.txt", EFSW_DELETE, ""},
      {"patch.txt", EFSW_ADD, ""},
      {"patch.txt", EFSW_MODIFIED, ""}}},
    {"OtherFileChanged",
     {"patch.txt", "other.txt"},
     [](const TempDir& w, const TempDir&) { save(w / "other.txt"); },
     {{"other.txt", EFSW_MODIFIED, ""}}},
    {"FileInSubdirectoryIsNotWatched",
     {},
     [](const TempDir& w, const TempDir&) {
         // The new folder is itself an entry of the watched one and gives an ADD; the file saved
         // inside it must add nothing.
         ASSERT_EQ(mkdir((w / "lib").c_str(), 0755), 0);
         save(w / "lib/patch.txt");
     },
     {{"lib", EFSW_ADD, ""}}},
};

// The label becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Saves, WatcherSaveTest, ::testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(WatcherAddWatch, RefusesWhatItCannotWatch) {
    TempDir dir;
    save(dir / "file");
    struct Case {
        const char* label;
        std::string path;
        efsw_pfn_fileaction_callback callback;
    };
    const Case cases[] = {
        {"missing directory", dir / "missing", EventLog::callback},
        {"regular file", dir / "file", EventLog::callback},
        {"empty path", "", EventLog::callback},
        {"no callback", dir.path(), nullptr},
    };
    EventLog log;
    efsw_watcher watcher = efsw_create(0);
    ASSERT_NE(watcher, nullptr);
    for (const Case& c : cases)
        EXPECT_LT(efsw_addwatch(watcher, c.path.c_str(), c.callback, 0, &log), 0) << c.label;
    // The null directory and null watcher stand outside the table, since its std::string path
    // cannot hold null and its rows share one watcher.
    EXPECT_LT(efsw_addwatch(watcher, nullptr, EventLog::callback, 0, &log), 0);
    EXPECT_LT(efsw_addwatch(nullptr, dir.path().c_str(), EventLog::callback, 0, &log), 0);
    efsw_release(watcher);
}

// Two watches on one directory, one path with a trailing '/': each gets every report, with its
// own id, and neither path gains a second '/'.
TEST(WatcherAddWatch, SameDirectoryTwiceReportsToBoth) {
    TempDir dir;
    EventLog plainLog, slashLog;
    efsw_watcher watcher = efsw_create(0);
    ASSERT_NE(watcher, nullptr);
    const efsw_watchid plain =
        efsw_addwatch(watcher, dir.path().c_str(), EventLog::callback, 0, &plainLog);
    const efsw_watchid slash =
        efsw_addwatch(watcher, (dir.path() + "/").c_str(), EventLog::callback, 0, &slashLog);
    ASSERT_GT(plain, 0);
    ASSERT_GT(slash, 0);
    EXPECT_NE(plain, slash);
    efsw_watch(watcher);
    save(dir / "patch.txt");
    for (EventLog* log : {&plainLog, &slashLog}) {
        // patch.txt is new, so exactly one report, its ADD, comes before the MODIFIED. A watch
        // that also received the other's reports would show more.
        const std::vector<Event> before = log->until("patch.txt", EFSW_MODIFIED);
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(before[0].id, log == &plainLog ? plain : slash);
        EXPECT_EQ(before[0].dir, dir.path() + "/");
    }
    efsw_release(watcher);
}

// Counts callbacks, and those that run after the test said release has returned.
struct ReleaseProbe {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    // Set by the test once efsw_release has returned; a callback that sees it true has come too
    // late.
    std::atomic<bool> released{false};
    std::atomic<bool> inCallback{false};
    std::atomic<int> late{0};

    static void callback(efsw_watcher, efsw_watchid, const char*, const char*, efsw_action,
                         const char*, void* param) {
        auto* probe = static_cast<ReleaseProbe*>(param);
        probe->inCallback = true;
        // late is only counted here and checked at the end of the round, after more files have
        // changed.
        if (probe->released) ++probe->late;
        {
            std::lock_guard<std::mutex> lock(probe->mutex);
            ++probe->calls;
        }
        probe->changed.notify_all();
        // The probe is still touched after the notification, so a woken test must not destroy it
        // before release has waited for the callback.
        probe->inCallback = false;
    }
    bool waitForCall() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kTimeout, [&] { return calls > 0; });
    }
};

TEST(WatcherRelease, JoinsSoNoCallbackFollowsWhileFilesKeepChanging) {
    TempDir dir;
    // The race between a release and a running callback is a matter of timing, so it is tried many
    // times with a fresh watcher and probe.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        ReleaseProbe probe;
        efsw_watcher watcher = efsw_create(0);
        ASSERT_NE(watcher, nullptr);
        ASSERT_GT(efsw_addwatch(watcher, dir.path().c_str(), ReleaseProbe::callback, 0, &probe), 0);
        efsw_watch(watcher);
        std::atomic<int> savesAfterRelease{0};
        std::thread writer([&] {
            // Keeps changing files before, during and after the release, and stops after 20 saves
            // that ended with released set. The names cycle through f0 to f7, so i = 9 writes f1
            // again and the folder stays small.
            for (int i = 0; savesAfterRelease < 20; ++i) {
                save(dir / ("f" + std::to_string(i % 8)));
                if (probe.released) ++savesAfterRelease;
            }
        });
        // Makes sure the watcher's thread is already delivering, so release meets it at work and
        // not before its first report.
        ASSERT_TRUE(probe.waitForCall());
        // Every other round releases on a thread other than the creator.
        if (round % 2)
            std::thread([watcher] { efsw_release(watcher); }).join();
        else
            efsw_release(watcher);
        // Read straight after release: a callback still running would show that release did not
        // wait for it.
        EXPECT_FALSE(probe.inCallback);
        // Must come before the join, because the writer's loop ends only once it has seen this
        // flag.
        probe.released = true;
        writer.join();
        EXPECT_EQ(probe.late, 0);
    }
}

TEST(WatcherRelease, IsSafeWithoutWatchOrWatcher) {
    TempDir dir;
    EventLog log;
    efsw_watcher never = efsw_create(0);
    ASSERT_NE(never, nullptr);
    ASSERT_GT(efsw_addwatch(never, dir.path().c_str(), EventLog::callback, 0, &log), 0);
    save(dir / "patch.txt"); // queued in the kernel, never read
    efsw_release(never);
    // Null is accepted by both calls and does nothing; reaching the end without a crash is the
    // whole check.
    efsw_watch(nullptr);
    efsw_release(nullptr);
}

// Releases the watcher from its own callback, where waiting for the delivering thread would mean
// waiting for itself. returned is guarded by the mutex, while calls is atomic.
struct SelfRelease {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;

    static void callback(efsw_watcher watcher, efsw_watchid, const char*, const char*, efsw_action,
                         const char*, void* param) {
        auto* self = static_cast<SelfRelease*>(param);
        // Only the first report releases; a later one is merely counted, so that the test can tell
        // it came.
        if (++self->calls > 1) return;
        efsw_release(watcher);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->returned = true;
        self->changed.notify_all();
    }
};

TEST(WatcherRelease, FromInsideACallbackReturnsAndEndsTheReports) {
    TempDir dir;
    SelfRelease self;
    efsw_watcher watcher = efsw_create(0);
    ASSERT_NE(watcher, nullptr);
    ASSERT_GT(efsw_addwatch(watcher, dir.path().c_str(), SelfRelease::callback, 0, &self), 0);
    // Several reports queued before the thread starts: the first one releases.
    save(dir / "a.txt");
    save(dir / "b.txt");
    efsw_watch(watcher);
    {
        std::unique_lock<std::mutex> lock(self.mutex);
        // A release that deadlocked inside the callback would show up here as a timeout.
        ASSERT_TRUE(self.changed.wait_for(lock, kTimeout, [&] { return self.returned; }));
    }
    // More changes, seen through a second watcher, give a stray thread time to misbehave.
    EventLog log;
    efsw_watcher other = efsw_create(0);
    ASSERT_NE(other, nullptr);
    ASSERT_GT(efsw_addwatch(other, dir.path().c_str(), EventLog::callback, 0, &log), 0);
    efsw_watch(other);
    save(dir / "c.txt");
    // Once the second watcher has reported this save, the kernel has had the change to hand out,
    // so a first watcher still at work would have had its chance to report too.
    log.until("c.txt", EFSW_MODIFIED);
    efsw_release(other);
    // The two new files queued an ADD and a MODIFIED each, four reports in all; the three after
    // the first must be dropped.
    EXPECT_EQ(self.calls, 1);
}

} // namespace
