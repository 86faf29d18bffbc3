// fg-sink: a TCP sink for the bulk benchmarks.
//
//   fg-sink --port P [--copy 0|1]
//
// One thread per connection reads and drops everything (with --copy 1 the
// bytes are copied out as an ordinary reader would).  When the client
// ends its stream the sink answers with the count of bytes it received (8
// bytes, little-endian) and closes, so that the client knows how much arrived
// and when the last byte did.
#include <thread>

#include "benchutil.h"

namespace {

bool bDiscard = true;

void DrainConn(int s)
{
    std::vector<char> lpBuf(1 << 18);
    uint64_t qwTotal = 0;
    for (;;) {
        // MSG_TRUNC drops the bytes in the kernel without copying them out,
        // so that the sink costs far less than any relay.
        ssize_t n = recv(s, lpBuf.data(), lpBuf.size(), bDiscard ? MSG_TRUNC : 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(s);
            return;
        }
        if (n == 0)
            break;
        qwTotal += (uint64_t)n;
    }
    unsigned char ab[8];
    for (int i = 0; i < 8; i++)
        ab[i] = (unsigned char)(qwTotal >> (8 * i));
    SendAll(s, ab, sizeof ab);
    close(s);
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = ParseOptions(argc, argv, 1);
    int nPort = (int)GetLong(o, "--port", 0);
    if (nPort <= 0) {
        std::fprintf(stderr, "usage: fg-sink --port P\n");
        return 2;
    }
    bDiscard = GetLong(o, "--copy", 0) == 0;
    RaiseNoFile();
    int sListen = OpenListener(nPort, SOCK_STREAM);
    for (;;) {
        int s = accept(sListen, nullptr, nullptr);
        if (s < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE)
                continue;
            Die("accept");
        }
        std::thread(DrainConn, s).detach();
    }
}
