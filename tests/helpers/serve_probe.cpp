// A check program that speaks to the run's read service by hand, the way
// a careless or hostile client might, and writes what it saw, one line a
// probe, to the file PROBE_OUT names:
//   no-socket    a request without a socket to answer on: no answer comes,
//                and the service still answers the next one
//   bad-magic    a request that is not one: "Z 87"
//   bad-op       an operation the service does not know: "Z 87"
//   two-sockets  two sockets attached: the first is answered, the second
//                closed unread
//   unread       a request for BIG.BIN whose answer is never read; the
//                program then ends at once, and the run must end too
// Its exit status is 0. The path asked for is C:\BIG.BIN.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const int SERVE = 3;

static bool send_request(const std::string& bytes, const int* fds, int count)
{
    struct iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
    union {
        char b[CMSG_SPACE(sizeof(int) * 2)];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (count > 0) {
        msg.msg_control = control.b;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(count));
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(count));
        memcpy(CMSG_DATA(c), fds, sizeof(int) * size_t(count));
    }
    return sendmsg(SERVE, &msg, MSG_NOSIGNAL) >= 0;
}

// The answer's frames as "D n" (the data bytes together), "E n" (entries)
// and "Z code"; "EOF" when the stream ends without an end frame.
static std::string read_answer(int fd)
{
    std::string seen;
    unsigned long data = 0;
    for (;;) {
        unsigned char head[5];
        size_t got = 0;
        while (got < 5) {
            ssize_t n = read(fd, head + got, 5 - got);
            if (n <= 0)
                return seen + (data ? "D " + std::to_string(data) + " " : "") + "EOF";
            got += size_t(n);
        }
        unsigned length = head[1] | head[2] << 8 | head[3] << 16 | unsigned(head[4]) << 24;
        std::string payload(length, '\0');
        got = 0;
        while (got < length) {
            ssize_t n = read(fd, &payload[got], length - got);
            if (n <= 0)
                return seen + "EOF";
            got += size_t(n);
        }
        if (head[0] == 'D') {
            data += length;
            continue;
        }
        if (data)
            seen += "D " + std::to_string(data) + " ";
        data = 0;
        if (head[0] == 'Z') {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(payload.data());
            return seen + "Z " + std::to_string(p[0] | p[1] << 8 | p[2] << 16 | unsigned(p[3]) << 24);
        }
        seen += std::string(1, char(head[0])) + " ";
    }
}

// One request with one answer socket; the answer as read_answer gives it.
static std::string ask(const std::string& request)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return "socketpair failed";
    if (!send_request(request, &pair[1], 1))
        return "send failed";
    close(pair[1]);
    std::string answer = read_answer(pair[0]);
    close(pair[0]);
    return answer;
}

int main()
{
    const char* out_path = getenv("PROBE_OUT");
    FILE* out = out_path ? fopen(out_path, "w") : nullptr;
    if (!out)
        return 2;
    const std::string path = "C:\\BIG.BIN";
    const std::string cat = std::string("DDP1C") + path;

    send_request(cat, nullptr, 0);
    fprintf(out, "no-socket then cat: %s\n", ask(cat).c_str());
    fprintf(out, "bad-magic: %s\n", ask("XXXXC" + path).c_str());
    fprintf(out, "bad-op: %s\n", ask("DDP1W" + path).c_str());
    fprintf(out, "no path: %s\n", ask("DDP1C").c_str());
    fprintf(out, "path of 260: %s\n", ask("DDP1C" + std::string(260, 'A')).c_str());

    int first[2], second[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, first);
    socketpair(AF_UNIX, SOCK_STREAM, 0, second);
    int both[2] = {first[1], second[1]};
    send_request(cat, both, 2);
    close(first[1]);
    close(second[1]);
    std::string answer = read_answer(first[0]);
    char byte;
    ssize_t left = read(second[0], &byte, 1);
    fprintf(out, "two-sockets: %s, second %s\n", answer.c_str(), left == 0 ? "closed" : "answered");

    // Asked and never read: the run must not wait for this reader.
    int unread[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, unread);
    send_request(cat, &unread[1], 1);
    close(unread[1]);
    fprintf(out, "unread: sent\n");
    fclose(out);
    // The answer socket stays open in a child that outlives this program.
    if (fork() == 0) {
        close(SERVE);
        close(1);
        close(2);
        sleep(3);
        _exit(0);
    }
    return 0;
}
