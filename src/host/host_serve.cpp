// Both ends of the read service a run gives its check program (see
// host_serve.h): the server the wait for the child drives, one step per
// poll, and the client that `ddpapply --cat` and `--ls` are.
#include "host/host_serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_dirs.h"
#include "host/host_files.h"
#include "host/host_internal.h"

namespace {

constexpr char MAGIC[4] = {'D', 'D', 'P', '1'};
constexpr uint32_t REQUEST_HEAD = sizeof MAGIC + 1;       // magic and operation
constexpr uint32_t PATH_MAX_BYTES = 259;                   // a host-family path, without its NUL
constexpr uint32_t REQUEST_MAX = REQUEST_HEAD + PATH_MAX_BYTES;
constexpr uint32_t FRAME_HEAD = 5;                         // type and 32-bit length
constexpr uint32_t DATA_MAX = 64 * 1024;
constexpr uint32_t ENTRY_FIXED = 4 + 4 + 7;                // attributes, size, stamp
constexpr uint32_t ENTRY_MAX = ENTRY_FIXED + 255;
constexpr uint32_t END_LENGTH = 4;
constexpr char FRAME_DATA = 'D';
constexpr char FRAME_ENTRY = 'E';
constexpr char FRAME_END = 'Z';
// Sends per step, so that one eager client cannot keep the wait from
// looking at the child.
constexpr int SENDS_PER_STEP = 16;

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A packet of one buffer, with room for descriptors beside it.
void packet(struct msghdr* msg, struct iovec* iov, void* control, size_t control_size)
{
    memset(msg, 0, sizeof *msg);
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
    msg->msg_control = control;
    msg->msg_controllen = control_size;
}

// ------------------------------------------------------------ the server

// The answer in progress: the client's socket, what is read for it, and
// the frame waiting to be sent.
struct Reply {
    int fd;                    // -1: no request in hand
    uint8_t op;
    HostFile file;
    HostSearch search;
    HostFindEntry entry;       // the next entry to send, when have_entry
    bool have_entry;
    HostCode end_code;         // the end frame's code, once the reading is over
    bool reading_over;
    bool ended;                // the end frame is in out
    uint32_t filled, sent;
    uint8_t out[FRAME_HEAD + DATA_MAX];
};

// One check program's service, kept from its start to the end of its wait.
struct Server {
    Server* next;
    long pid;                  // 0 while the child is being started
    int fd;                    // the run's end; -1 once every client end is gone
    Reply reply;
};

Server* g_servers = nullptr;

void reply_reset(Reply* r)
{
    r->fd = -1;
    r->op = 0;
    r->file = HOST_NO_FILE;
    r->search = HOST_NO_SEARCH;
    r->have_entry = false;
    r->end_code = HOST_OK;
    r->reading_over = false;
    r->ended = false;
    r->filled = 0;
    r->sent = 0;
}

void reply_drop(Reply* r)
{
    if (r->file != HOST_NO_FILE)
        host_close(r->file);
    if (r->search != HOST_NO_SEARCH)
        host_find_close(r->search);
    if (r->fd >= 0)
        close(r->fd);
    reply_reset(r);
}

void frame(Reply* r, char type, uint32_t length)
{
    r->out[0] = uint8_t(type);
    put32(r->out + 1, length);
    r->filled = FRAME_HEAD + length;
    r->sent = 0;
}

void end_reading(Reply* r, HostCode code)
{
    if (r->file != HOST_NO_FILE)
        host_close(r->file);
    if (r->search != HOST_NO_SEARCH)
        host_find_close(r->search);
    r->file = HOST_NO_FILE;
    r->search = HOST_NO_SEARCH;
    r->have_entry = false;
    r->reading_over = true;
    r->end_code = code;
}

void entry_frame(Reply* r)
{
    const HostFindEntry& e = r->entry;
    size_t name = strnlen(e.name, sizeof e.name);
    uint8_t* p = r->out + FRAME_HEAD;
    put32(p, e.attributes);
    put32(p + 4, e.size);
    p[8] = uint8_t(e.stamp.year);
    p[9] = uint8_t(e.stamp.year >> 8);
    p[10] = e.stamp.month;
    p[11] = e.stamp.day;
    p[12] = e.stamp.hours;
    p[13] = e.stamp.minutes;
    p[14] = e.stamp.twosecs;
    memcpy(p + ENTRY_FIXED, e.name, name);
    frame(r, FRAME_ENTRY, uint32_t(ENTRY_FIXED + name));
}

// The next frame of the answer into out.
void fill(Reply* r)
{
    if (!r->reading_over && r->op == HOST_SERVE_CAT) {
        uint32_t moved = 0;
        HostCode rc = host_read(r->file, r->out + FRAME_HEAD, DATA_MAX, &moved);
        if (rc == HOST_OK && moved > 0) {
            frame(r, FRAME_DATA, moved);
            return;
        }
        end_reading(r, rc);
    }
    if (!r->reading_over && r->have_entry) {
        entry_frame(r);
        HostCode rc = host_find_next(r->search, &r->entry);
        if (rc != HOST_OK)
            end_reading(r, rc == HOST_NO_MORE_FILES ? HOST_OK : rc);
        return;
    }
    put32(r->out + FRAME_HEAD, r->end_code);
    frame(r, FRAME_END, END_LENGTH);
    r->ended = true;
}

// Sends what the client will take now; never waits for it.
void pump(Reply* r)
{
    for (int i = 0; i < SENDS_PER_STEP && r->fd >= 0; i++) {
        if (r->sent == r->filled) {
            if (r->ended) {
                reply_drop(r);
                return;
            }
            fill(r);
        }
        ssize_t n = send(r->fd, r->out + r->sent, r->filled - r->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // A client that has gone (or sent no socket) gets nothing more.
        if (n <= 0) {
            reply_drop(r);
            return;
        }
        r->sent += uint32_t(n);
    }
}

// Opens what the request names, through the host API: the drive's own
// rules hold, and nothing outside a drive can be named.
void begin(Reply* r, uint8_t op, const char* path)
{
    r->op = op;
    if (op == HOST_SERVE_CAT) {
        HostCode rc = host_open(path, HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &r->file, nullptr);
        if (rc != HOST_OK)
            end_reading(r, rc);
        return;
    }
    char pattern[PATH_MAX_BYTES + 3];
    size_t n = strlen(path);
    memcpy(pattern, path, n);
    if (path[n - 1] != '\\' && path[n - 1] != '/')
        pattern[n++] = '\\';
    pattern[n++] = '*';
    pattern[n] = '\0';
    // Hidden and system files and directories too: the listing is the whole directory.
    HostCode rc = host_find_first(pattern, HOST_ATTR_HIDDEN | HOST_ATTR_SYSTEM | HOST_ATTR_DIRECTORY,
                                  &r->search, &r->entry);
    if (rc == HOST_OK)
        r->have_entry = true;
    else
        end_reading(r, rc == HOST_NO_MORE_FILES ? HOST_OK : rc);
}

// Takes one request from the run's end, if one is there.
void take_request(Server* s)
{
    uint8_t buffer[REQUEST_MAX + 1];
    union {
        char bytes[CMSG_SPACE(sizeof(int) * 4)];
        struct cmsghdr align;
    } control;
    struct iovec iov = {buffer, sizeof buffer};
    struct msghdr msg;
    packet(&msg, &iov, control.bytes, sizeof control.bytes);
    ssize_t n = recvmsg(s->fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // Every client end closed: nobody can ask any more.
    if (n <= 0) {
        close(s->fd);
        s->fd = -1;
        return;
    }
    int answer = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // One socket to answer on; any more are closed unread.
            if (answer < 0)
                answer = fd;
            else
                close(fd);
        }
    }
    if (answer < 0)
        return;
    Reply* r = &s->reply;
    r->fd = answer;
    size_t length = size_t(n);
    bool well_formed = !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && length > REQUEST_HEAD &&
                       length <= REQUEST_MAX && memcmp(buffer, MAGIC, sizeof MAGIC) == 0 &&
                       (buffer[4] == HOST_SERVE_CAT || buffer[4] == HOST_SERVE_LIST) &&
                       !memchr(buffer + REQUEST_HEAD, '\0', length - REQUEST_HEAD);
    if (!well_formed) {
        end_reading(r, HOST_INVALID_PARAMETER);
        return;
    }
    char path[PATH_MAX_BYTES + 1];
    memcpy(path, buffer + REQUEST_HEAD, length - REQUEST_HEAD);
    path[length - REQUEST_HEAD] = '\0';
    begin(r, buffer[4], path);
}

Server* server_of(long pid)
{
    for (Server* s = g_servers; s; s = s->next)
        if (s->pid == pid)
            return s;
    return nullptr;
}

void server_free(long pid)
{
    for (Server** at = &g_servers; *at; at = &(*at)->next) {
        Server* s = *at;
        if (s->pid != pid)
            continue;
        *at = s->next;
        reply_drop(&s->reply);
        if (s->fd >= 0)
            close(s->fd);
        free(s);
        return;
    }
}

} // namespace

HostCode host_serve_prepare(int* child_end)
{
    *child_end = -1;
    // A start that failed before its child could be tied to it.
    server_free(0);
    Server* s = static_cast<Server*>(malloc(sizeof(Server)));
    if (!s)
        return HOST_NOT_ENOUGH_MEMORY;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        HostCode rc = host_code_from_errno(errno);
        free(s);
        return rc;
    }
    // The child's end becomes its descriptor 3; a pair member that is 3
    // already would not lose its close-on-exec mark in that move.
    if (pair[1] == HOST_SERVE_CHILD_FD) {
        int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, HOST_SERVE_CHILD_FD + 1);
        HostCode rc = moved < 0 ? host_code_from_errno(errno) : HOST_OK;
        close(pair[1]);
        pair[1] = moved;
        if (rc != HOST_OK) {
            close(pair[0]);
            free(s);
            return rc;
        }
    }
    s->next = g_servers;
    s->pid = 0;
    s->fd = pair[0];
    reply_reset(&s->reply);
    g_servers = s;
    *child_end = pair[1];
    return HOST_OK;
}

void host_serve_started(long pid, int child_end, bool started)
{
    if (child_end >= 0)
        close(child_end);
    Server* s = server_of(0);
    if (!s)
        return;
    if (started)
        s->pid = pid;
    else
        server_free(0);
}

int host_serve_poll_fds(long pid, struct pollfd* fds)
{
    Server* s = pid > 0 ? server_of(pid) : nullptr;
    if (!s)
        return 0;
    // One request at a time: the next is read once this one is answered.
    if (s->reply.fd >= 0) {
        fds[0] = {s->reply.fd, POLLOUT, 0};
        return 1;
    }
    if (s->fd < 0)
        return 0;
    fds[0] = {s->fd, POLLIN, 0};
    return 1;
}

void host_serve_step(long pid, const struct pollfd* fds, int count)
{
    Server* s = pid > 0 ? server_of(pid) : nullptr;
    if (!s || count < 1 || fds[0].revents == 0)
        return;
    if (fds[0].fd == s->reply.fd && s->reply.fd >= 0) {
        pump(&s->reply);
        return;
    }
    if (fds[0].fd == s->fd && s->fd >= 0) {
        take_request(s);
        if (s->reply.fd >= 0)
            pump(&s->reply);
    }
}

void host_serve_ended(long pid)
{
    if (pid > 0)
        server_free(pid);
}

// ------------------------------------------------------------ the client

namespace {

HostCode say(char* why, uint32_t why_size, HostCode code, const char* format, const char* detail)
{
    if (why && why_size)
        snprintf(why, why_size, format, detail);
    return code;
}

// DDP_SERVE_FD: a descriptor number of a packet socket, as a run sets it.
bool serve_socket(int* fd)
{
    const char* v = getenv("DDP_SERVE_FD");
    if (!v || !*v || strlen(v) > 6)
        return false;
    int n = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (*p - '0');
    }
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(n, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET)
        return false;
    *fd = n;
    return true;
}

// Exactly count bytes, or false at the end of the stream or an error.
bool read_all(int fd, uint8_t* to, uint32_t count)
{
    uint32_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, to + got, count - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += uint32_t(n);
    }
    return true;
}

// One entry as a line: its name, a backslash behind a directory's.
bool write_entry(int out_fd, const uint8_t* payload, uint32_t length)
{
    uint32_t attributes = get32(payload);
    const char* name = reinterpret_cast<const char*>(payload + ENTRY_FIXED);
    uint32_t name_length = length - ENTRY_FIXED;
    // A name with a control byte (a line feed, say) would read as other
    // names in a listing of lines: it is left out of it.
    for (uint32_t i = 0; i < name_length; i++)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F)
            return true;
    char line[ENTRY_MAX + 2];
    memcpy(line, name, name_length);
    uint32_t n = name_length;
    if (attributes & HOST_ATTR_DIRECTORY)
        line[n++] = '\\';
    line[n++] = '\n';
    return host_fd_write_all(out_fd, line, n) == HOST_OK;
}

// Reads the answer's frames; the host code its end frame carries.
HostCode read_answer(int answer, HostServeOp op, int out_fd, const char* path, char* why, uint32_t why_size)
{
    static uint8_t payload[DATA_MAX];
    for (;;) {
        uint8_t head[FRAME_HEAD];
        if (!read_all(answer, head, FRAME_HEAD))
            return say(why, why_size, HOST_READ_FAULT, "%s: the run stopped answering part way", path);
        uint32_t length = get32(head + 1);
        char type = char(head[0]);
        bool fits = (type == FRAME_DATA && op == HOST_SERVE_CAT && length >= 1 && length <= DATA_MAX) ||
                    (type == FRAME_ENTRY && op == HOST_SERVE_LIST && length > ENTRY_FIXED &&
                     length <= ENTRY_MAX) ||
                    (type == FRAME_END && length == END_LENGTH);
        if (!fits)
            return say(why, why_size, HOST_READ_FAULT, "%s: the run's answer is garbled", path);
        if (!read_all(answer, payload, length))
            return say(why, why_size, HOST_READ_FAULT, "%s: the run stopped answering part way", path);
        if (type == FRAME_END)
            return get32(payload);
        bool written = type == FRAME_DATA ? host_fd_write_all(out_fd, payload, length) == HOST_OK
                                          : write_entry(out_fd, payload, length);
        if (!written)
            return say(why, why_size, HOST_WRITE_FAULT, "%s: standard output cannot be written", path);
    }
}

} // namespace

HostCode host_serve_request(HostServeOp op, const char* path, int out_fd, char* why, uint32_t why_size)
{
    if (why && why_size)
        why[0] = '\0';
    size_t length = path ? strlen(path) : 0;
    if (length == 0 || length > PATH_MAX_BYTES)
        return say(why, why_size, HOST_FILENAME_EXCED_RANGE, "%s: not a path of 1 to 259 characters",
                   path ? path : "");
    int serve = -1;
    if (!serve_socket(&serve))
        return say(why, why_size, HOST_INVALID_FUNCTION,
                   "%s: no run to ask: DDP_SERVE_FD names none (only a check program that a run starts has one)",
                   path);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return say(why, why_size, host_code_from_errno(errno), "%s: no socket for the answer", path);

    uint8_t request[REQUEST_MAX];
    memcpy(request, MAGIC, sizeof MAGIC);
    request[4] = uint8_t(op);
    memcpy(request + REQUEST_HEAD, path, length);
    struct iovec iov = {request, REQUEST_HEAD + length};
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    packet(&msg, &iov, control.bytes, sizeof control.bytes);
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
    ssize_t sent;
    do
        sent = sendmsg(serve, &msg, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    close(pair[1]);
    HostCode rc;
    if (sent < 0)
        rc = say(why, why_size, HOST_INVALID_FUNCTION, "%s: the run that started this program no longer answers",
                 path);
    else
        rc = read_answer(pair[0], op, out_fd, path, why, why_size);
    close(pair[0]);
    if (rc != HOST_OK && why && why_size && !why[0])
        snprintf(why, why_size, "%s: %s (%u)", path, host_code_text(rc), unsigned(rc));
    return rc;
}
