// ParallelTrace: per-thread buffers of events, merged and sorted when read,
// and the Chrome trace-event writer.
#include <concurrent/trace>
#include <core/deadlinetimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <sstream>
#include <system_error>

namespace TrelmConcurrent {

namespace {

enum class EventType : int { Job, Block, Recruits };

// One recorded event; which fields mean what depends on `type`.
struct Event
{
    EventType type;
    int job;
    int sub;            // Recruits: the RecruitEvent; else 0
    int kind;           // Recruits: the RecruitKind; else 0
    int count;          // Recruits: how many
    std::int64_t begin; // Block: the offsets; Job: the count in `end`
    std::int64_t end;
    std::int64_t startNs;
    std::int64_t endNs; // Block only
};

// The numbers that name threads: one per thread of the process, given on
// its first event in any trace and kept for its life, so that a thread has
// the same row in every trace. Relaxed: only uniqueness matters.
std::atomic<int> nextThreadNumber{0};
constinit thread_local int threadNumber = -1;

int thisThread() noexcept
{
    if (threadNumber < 0)
        threadNumber = nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
    return threadNumber;
}

// Every trace made gets a serial number never used again, so that the
// buffer a thread remembers below cannot belong to another trace that took
// the address of a destroyed one.
std::atomic<std::uint64_t> nextSerial{1};

// The events one thread recorded into one trace. Only that thread appends;
// readers come once no job records (see the class's contract), after the
// barrier or the future has ordered the appends before them.
struct TraceBuffer
{
    int thread = 0;
    std::vector<Event> events;
};

// The buffer this thread last recorded into, and the trace it belongs to:
// every event of a job after the first of this thread finds it here,
// without a lock. Trivially destructible, so safe in a library unloaded
// while the thread lives on.
struct RememberedBuffer
{
    std::uint64_t serial = 0;
    TraceBuffer* buffer = nullptr;
};
constinit thread_local RememberedBuffer remembered;

} // namespace

struct ParallelTrace::Data
{
    const std::uint64_t serial = nextSerial.fetch_add(1, std::memory_order_relaxed);
    std::atomic<int> jobs{0};
    std::atomic<std::int64_t> dropped{0};
    // Guards `buffers`: taken once per thread and trace, to find or add
    // the thread's buffer, never per event.
    std::mutex mutex;
    std::vector<std::unique_ptr<TraceBuffer>> buffers;

    // The calling thread's buffer; null when none could be made.
    TraceBuffer* bufferOfThisThread() noexcept
    {
        if (remembered.serial == serial)
            return remembered.buffer;
        const int thread = thisThread();
        try {
            const std::lock_guard lock(mutex);
            TraceBuffer* found = nullptr;
            for (const auto& buffer : buffers)
                if (buffer->thread == thread)
                    found = buffer.get();
            if (!found) {
                auto made = std::make_unique<TraceBuffer>();
                made->thread = thread;
                made->events.reserve(256);
                found = made.get();
                buffers.push_back(std::move(made));
            }
            remembered = {serial, found};
            return found;
        } catch (...) {
            return nullptr;
        }
    }

    void append(const Event& event) noexcept
    {
        TraceBuffer* buffer = bufferOfThisThread();
        try {
            if (buffer) {
                buffer->events.push_back(event);
                return;
            }
        } catch (...) {
        }
        dropped.fetch_add(1, std::memory_order_relaxed);
    }

    template <class Visit>
    void forEach(EventType type, Visit&& visit) const
    {
        for (const auto& buffer : buffers)
            for (const Event& event : buffer->events)
                if (event.type == type)
                    visit(buffer->thread, event);
    }
};

ParallelTrace::ParallelTrace() : m_data(std::make_unique<Data>()) {}

ParallelTrace::~ParallelTrace() = default;

std::int64_t ParallelTrace::now() noexcept
{
    return TrelmDeadlineTimer::current().deadlineNSecs();
}

int ParallelTrace::beginJob(std::int64_t count) noexcept
{
    const int id = m_data->jobs.fetch_add(1, std::memory_order_relaxed);
    m_data->append({EventType::Job, id, 0, 0, 0, 0, count, now(), 0});
    return id;
}

void ParallelTrace::recordBlock(int job, std::int64_t begin, std::int64_t end,
                                std::int64_t startNs) noexcept
{
    m_data->append({EventType::Block, job, 0, 0, 0, begin, end, startNs, now()});
}

void ParallelTrace::recordRecruits(int job, RecruitEvent event, int count, int kind,
                                   std::int64_t atNs) noexcept
{
    m_data->append({EventType::Recruits, job, int(event), kind, count, 0, 0, atNs, 0});
}

std::vector<ParallelTrace::Job> ParallelTrace::jobs() const
{
    std::vector<Job> out;
    m_data->forEach(EventType::Job, [&](int thread, const Event& e) {
        out.push_back({e.job, thread, e.end, e.startNs});
    });
    std::stable_sort(out.begin(), out.end(),
                     [](const Job& a, const Job& b) { return a.startNs < b.startNs; });
    return out;
}

std::vector<ParallelTrace::Block> ParallelTrace::blocks() const
{
    std::vector<Block> out;
    m_data->forEach(EventType::Block, [&](int thread, const Event& e) {
        out.push_back({e.job, thread, e.begin, e.end, e.startNs, e.endNs});
    });
    std::stable_sort(out.begin(), out.end(),
                     [](const Block& a, const Block& b) { return a.startNs < b.startNs; });
    return out;
}

std::vector<ParallelTrace::Recruits> ParallelTrace::recruits() const
{
    std::vector<Recruits> out;
    m_data->forEach(EventType::Recruits, [&](int thread, const Event& e) {
        out.push_back(
            {RecruitEvent(e.sub), RecruitKind(e.kind), e.job, thread, e.count, e.startNs});
    });
    std::stable_sort(out.begin(), out.end(),
                     [](const Recruits& a, const Recruits& b) { return a.atNs < b.atNs; });
    return out;
}

std::int64_t ParallelTrace::droppedEvents() const noexcept
{
    return m_data->dropped.load(std::memory_order_relaxed);
}

void ParallelTrace::clear() noexcept
{
    // The buffers stay, so that the threads' remembered pointers stay valid.
    for (const auto& buffer : m_data->buffers)
        buffer->events.clear();
    m_data->jobs.store(0, std::memory_order_relaxed);
    m_data->dropped.store(0, std::memory_order_relaxed);
}

namespace {

const char* nameOf(ParallelTrace::RecruitEvent event) noexcept
{
    switch (event) {
    case ParallelTrace::RecruitEvent::Started: return "recruits started";
    case ParallelTrace::RecruitEvent::Arrived: return "recruit arrived";
    case ParallelTrace::RecruitEvent::TakenBack: return "recruits taken back";
    }
    return "recruits";
}

const char* nameOf(ParallelTrace::RecruitKind kind) noexcept
{
    switch (kind) {
    case ParallelTrace::RecruitKind::Awake: return "awake";
    case ParallelTrace::RecruitKind::Asleep: return "asleep";
    case ParallelTrace::RecruitKind::NewThread: return "new thread";
    }
    return "unknown";
}

// Nanoseconds after `origin` as the format's microseconds, to the
// nanosecond.
struct Micros
{
    std::int64_t ns;
};

std::ostream& operator<<(std::ostream& out, Micros t)
{
    const std::int64_t whole = t.ns / 1000;
    const std::int64_t rest = t.ns % 1000;
    if (t.ns < 0)
        return out << '-' << Micros{-t.ns};
    return out << whole << '.' << std::setw(3) << std::setfill('0') << rest << std::setfill(' ');
}

} // namespace

void ParallelTrace::writeChromeTrace(std::ostream& out) const
{
    const std::vector<Job> jobList = jobs();
    const std::vector<Block> blockList = blocks();
    const std::vector<Recruits> recruitList = recruits();

    // Times from the first event, so that the numbers stay short.
    std::int64_t origin = 0;
    bool any = false;
    const auto consider = [&](std::int64_t t) {
        if (!any || t < origin)
            origin = t;
        any = true;
    };
    std::vector<int> threads;
    const auto seen = [&](int thread) {
        if (std::find(threads.begin(), threads.end(), thread) == threads.end())
            threads.push_back(thread);
    };
    for (const Job& job : jobList) {
        consider(job.startNs);
        seen(job.thread);
    }
    for (const Block& block : blockList) {
        consider(block.startNs);
        seen(block.thread);
    }
    for (const Recruits& event : recruitList) {
        consider(event.atNs);
        seen(event.thread);
    }
    std::sort(threads.begin(), threads.end());

    out << "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n";
    const char* separator = "";
    const auto next = [&]() -> std::ostream& {
        out << separator;
        separator = ",\n";
        return out;
    };
    next() << R"({"name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"parallel jobs"}})";
    // A thread that started jobs says so in its name: in a viewer the
    // callers' rows then stand apart from the pool's.
    for (const int thread : threads) {
        const bool caller = std::any_of(jobList.begin(), jobList.end(),
                                        [thread](const Job& job) { return job.thread == thread; });
        next() << R"({"name":"thread_name","ph":"M","pid":1,"tid":)" << thread
               << R"(,"args":{"name":"thread )" << thread << (caller ? " (starts jobs)" : "")
               << "\"}}";
    }
    for (const Job& job : jobList)
        next() << R"({"name":"job )" << job.id
               << R"( begins","cat":"job","ph":"i","s":"t","pid":1,"tid":)" << job.thread
               << ",\"ts\":" << Micros{job.startNs - origin} << R"(,"args":{"job":)" << job.id
               << ",\"count\":" << job.count << "}}";
    for (const Block& block : blockList)
        next() << R"({"name":"job )" << block.job << R"(","cat":"block","ph":"X","pid":1,"tid":)"
               << block.thread << ",\"ts\":" << Micros{block.startNs - origin}
               << ",\"dur\":" << Micros{std::max<std::int64_t>(block.endNs - block.startNs, 0)}
               << R"(,"args":{"job":)" << block.job << ",\"begin\":" << block.begin
               << ",\"end\":" << block.end << ",\"indices\":" << block.end - block.begin << "}}";
    for (const Recruits& event : recruitList) {
        next() << R"({"name":")" << nameOf(event.event)
               << R"(","cat":"recruit","ph":"i","s":"t","pid":1,"tid":)" << event.thread
               << ",\"ts\":" << Micros{event.atNs - origin} << R"(,"args":{"job":)" << event.job
               << ",\"count\":" << event.count;
        if (event.event == RecruitEvent::Started)
            out << R"(,"kind":")" << nameOf(event.kind) << '"';
        out << "}}";
    }
    out << "\n]}\n";
}

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::string& path)
{
    throw std::system_error(error, std::generic_category(),
                            "ParallelTrace: cannot " + what + " '" + path + "'");
}

} // namespace

void ParallelTrace::writeChromeTrace(const std::string& path) const
{
    std::ostringstream text;
    writeChromeTrace(text);
    const std::string bytes = std::move(text).str();

    // ".NAME.XXXXXX" beside the file, so that the rename stays within one
    // file system.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty())
        fail(EISDIR, "write the trace to", path);
    std::string temporary = directory + "." + base.substr(0, 200) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        fail(errno, "create a temporary file for", path);
    // mkostemp makes the file private; the trace gets the permissions of a
    // new file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);

    int error = 0;
    for (std::size_t done = 0; done < bytes.size() && error == 0;) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote > 0)
            done += std::size_t(wrote);
        else if (wrote == 0)
            error = EIO;
        else if (errno != EINTR)
            error = errno;
    }
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        fail(error, "write the trace to", path);
    }
}

} // namespace TrelmConcurrent
