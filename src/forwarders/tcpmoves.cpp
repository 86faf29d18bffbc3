// One chunk from a reader to its writer.  Through a relay pipe or through
// the relay buffer, the steps are the same: receive into the carrier, send
// from it, and leave what the writer did not take with the writer.
#include "tcprelay.h"

#include <cstring>
#include <new>

// Empty relay pipes kept for reuse; more are closed.
static const size_t MAX_FREE_PIPES = 16;
// A pipe pays for itself on large chunks only: a reader goes through pipes
// once a receive gives at least this much, and back to memory once several
// moves in a row gave less.  A stream in full flow has a small move now and
// then (the rest of what arrived meanwhile waits in the socket's backlog);
// one of them alone would send the next chunk, a large one, through memory.
static const int PIPE_MIN_CHUNK = 16384;
static const uint32_t PIPE_SMALL_MOVES = 4;

// What a pipe move gave.  PIPE_UNUSED and PIPE_BLOCKED leave the chunk to a
// receive into memory: no pipe could be had or the move gave nothing (the
// stream may have ended), or it could not move anything just now (at an
// urgent mark, for one).
enum { PIPE_MOVED = 0, PIPE_UNUSED = 1, PIPE_BLOCKED = 2, PIPE_FAILED = 3 };

// A reader's pipe chunks double at each move that fills its chunk, up to
// the largest pipe the system allows, and halve at each move that gives
// less than a quarter of it: a stream in full flow moves more per pair of
// splices, and one that slows down holds no more in its pipe than it needs.
// A pipe is grown only while it carries a chunk, and is made small again
// before it goes back to the free pipes, so that the pipes kept there, and
// every connection that is idle or moves small chunks, cost what they did
// with pipes of one size.
static const int MAX_PIPE_CHUNK_SHIFT = 8;
// After the system refused to grow a pipe (the user's pipe memory spent),
// pipes keep their size for this long.
static const uint64_t PIPE_GROW_PAUSE_MS = 1000;

static NetPipe TakePipe(TcpRelay *lpRelay)
{
    if (!lpRelay->vFreePipes.empty()) {
        NetPipe hPipe = lpRelay->vFreePipes.back();
        lpRelay->vFreePipes.pop_back();
        return hPipe;
    }
    return NetOpenPipe();
}

// Only an empty pipe may be given back.  One that cannot be made small
// again is closed.
static void GivePipeBack(TcpRelay *lpRelay, NetPipe hPipe)
{
    if (lpRelay->vFreePipes.size() < MAX_FREE_PIPES &&
        (NetPipeCapacity(hPipe) <= RELAY_BUFFER_SIZE || NetResizePipe(hPipe, RELAY_BUFFER_SIZE) <= RELAY_BUFFER_SIZE))
        lpRelay->vFreePipes.push_back(hPipe);
    else
        NetClosePipe(hPipe);
}

// The chunk that lpReader's next pipe move may take, at most nLen unless
// its chunks have grown; the pipe is grown to hold it where it can be.
static int SizePipeChunk(TcpRelay *lpRelay, PairEnd *lpReader, NetPipe hPipe, int nLen)
{
    if (!lpReader->nPipeChunkShift)
        return nLen;
    int nWanted = RELAY_BUFFER_SIZE << lpReader->nPipeChunkShift;
    int nCapacity = NetPipeCapacity(hPipe);
    if (nCapacity < nWanted && lpRelay->qwNowMs >= lpRelay->qwPipeGrowMs) {
        nCapacity = NetResizePipe(hPipe, nWanted);
        if (nCapacity < nWanted)
            lpRelay->qwPipeGrowMs = lpRelay->qwNowMs + PIPE_GROW_PAUSE_MS;
    }
    return nCapacity > nLen ? nCapacity : nLen;
}

static void SizeNextPipeChunk(PairEnd *lpReader, int nMoved, int nChunk)
{
    if (nMoved >= nChunk) {
        if (lpReader->nPipeChunkShift < MAX_PIPE_CHUNK_SHIFT &&
            (RELAY_BUFFER_SIZE << (lpReader->nPipeChunkShift + 1)) <= NetMaxPipeCapacity())
            ++lpReader->nPipeChunkShift;
    } else if (nMoved < nChunk / 4 && lpReader->nPipeChunkShift) {
        --lpReader->nPipeChunkShift;
    }
}

void CloseFreePipes(TcpRelay *lpRelay)
{
    for (NetPipe hPipe : lpRelay->vFreePipes)
        NetClosePipe(hPipe);
    lpRelay->vFreePipes.clear();
}

void ReleaseChunk(TcpRelay *lpRelay, RelayChunk *lpChunk)
{
    if (lpChunk->hPipe) {
        if (lpChunk->nBytes)
            NetClosePipe(lpChunk->hPipe);
        else
            GivePipeBack(lpRelay, lpChunk->hPipe);
    }
    delete[] lpChunk->lpBlock;
    *lpChunk = RelayChunk{};
}

// What a move into a pipe tells of the reader: the next chunk's size, and
// after PIPE_SMALL_MOVES small moves in a row, reads through memory again.
static void NotePipeMove(PairEnd *lpReader, int nMoved, int nChunk)
{
    SizeNextPipeChunk(lpReader, nMoved, nChunk);
    lpReader->nSmallMoves = nMoved < PIPE_MIN_CHUNK ? lpReader->nSmallMoves + 1 : 0;
    if (lpReader->nSmallMoves >= PIPE_SMALL_MOVES) {
        lpReader->bPipeReads = false;
        lpReader->nSmallMoves = 0;
        lpReader->nPipeChunkShift = 0;
    }
}

static int ReceiveIntoPipe(TcpRelay *lpRelay, PairEnd *lpReader, int nLen, RelayChunk *lpChunk)
{
    // A thread that cannot have a pipe (none on this system, the setting, no
    // descriptor left) relays through memory from then on.
    NetPipe hPipe = TakePipe(lpRelay);
    if (!hPipe) {
        lpRelay->bPipes = false;
        lpReader->bPipeReads = false;
        return PIPE_UNUSED;
    }
    nLen = SizePipeChunk(lpRelay, lpReader, hPipe, nLen);
    int nMoved = NetRecvToPipe(lpReader->sSocket, hPipe, nLen);
    if (nMoved >= PIPE_MIN_CHUNK && nMoved < nLen) {
        // A large move that stopped short left the rest of what arrived in
        // the socket's backlog, which the move has just taken in: one more
        // move fills the chunk, so that the send, the dearer half, carries
        // a whole one.
        int nMore = NetRecvToPipe(lpReader->sSocket, hPipe, nLen - nMoved);
        if (nMore > 0) {
            nMoved += nMore;
        } else if (nMore < 0 && !NetIsWouldBlock(NetLastError())) {
            NetClosePipe(hPipe);
            return PIPE_FAILED;
        }
    }
    if (nMoved > 0) {
        NotePipeMove(lpReader, nMoved, nLen);
        *lpChunk = RelayChunk{hPipe, nullptr, nullptr, (uint32_t)nMoved, false};
        return PIPE_MOVED;
    }
    uint32_t dwError = NetLastError();
    GivePipeBack(lpRelay, hPipe);
    if (nMoved == 0)
        return PIPE_UNUSED;
    // Any other failure is the connection's own: a receive after it would no
    // longer see a reset that the move has just reported.
    return NetIsWouldBlock(dwError) ? PIPE_BLOCKED : PIPE_FAILED;
}

// No urgent byte is no failure, nor the end of the stream, which an
// ordinary receive sees.
static int ReceiveUrgent(TcpRelay *lpRelay, PairEnd *lpReader, int nLen, RelayChunk *lpChunk)
{
    int nReceived = NetRecv(lpReader->sSocket, lpRelay->lpRelayBuffer, nLen, NET_MSG_OOB);
    if (nReceived > 0) {
        *lpChunk = RelayChunk{nullptr, nullptr, lpRelay->lpRelayBuffer, (uint32_t)nReceived, true};
        return RECEIVE_GOT;
    }
    uint32_t dwError = NetLastError();
    if (nReceived < 0 && !NetIsWouldBlock(dwError) && NetSocketError(lpReader->sSocket) != 0)
        return RECEIVE_FAILED;
    return RECEIVE_NOTHING;
}

int ReceiveChunk(TcpRelay *lpRelay, PairEnd *lpReader, int nLen, bool bUrgent, RelayChunk *lpChunk)
{
    if (bUrgent)
        return ReceiveUrgent(lpRelay, lpReader, nLen, lpChunk);
    if (lpReader->bPipeReads) {
        int nPipe = ReceiveIntoPipe(lpRelay, lpReader, nLen, lpChunk);
        if (nPipe == PIPE_MOVED)
            return RECEIVE_GOT;
        if (nPipe == PIPE_FAILED)
            return RECEIVE_FAILED;
        if (nPipe == PIPE_BLOCKED) {
            // A move stops at an urgent mark, and the ordinary receive below
            // would step over the urgent byte and lose it: it goes first.
            int nUrgent = ReceiveUrgent(lpRelay, lpReader, nLen, lpChunk);
            if (nUrgent != RECEIVE_NOTHING)
                return nUrgent;
        }
    }
    int nReceived = NetRecv(lpReader->sSocket, lpRelay->lpRelayBuffer, nLen, 0);
    if (nReceived > 0) {
        if (nReceived >= PIPE_MIN_CHUNK && lpRelay->bPipes)
            lpReader->bPipeReads = true;
        *lpChunk = RelayChunk{nullptr, nullptr, lpRelay->lpRelayBuffer, (uint32_t)nReceived, false};
        return RECEIVE_GOT;
    }
    uint32_t dwError = NetLastError();
    if (nReceived == 0)
        return RECEIVE_ENDED;
    return NetIsWouldBlock(dwError) ? RECEIVE_NOTHING : RECEIVE_FAILED;
}

int SendChunk(PairEnd *lpWriter, RelayChunk *lpChunk)
{
    int nSent = lpChunk->hPipe ? NetSendFromPipe(lpWriter->sSocket, lpChunk->hPipe, (int)lpChunk->nBytes)
                               : NetSend(lpWriter->sSocket, lpChunk->lpBytes, (int)lpChunk->nBytes,
                                         lpChunk->bUrgent ? NET_MSG_OOB : 0);
    if (nSent < 0) {
        if (!NetIsWouldBlock(NetLastError()))
            return SEND_FAILED;
        nSent = 0;
    }
    lpChunk->nBytes -= (uint32_t)nSent;
    if (!lpChunk->hPipe)
        lpChunk->lpBytes += nSent;
    return lpChunk->nBytes ? SEND_SHORT : SEND_WHOLE;
}

bool KeepRest(PairEnd *lpWriter, RelayChunk *lpChunk)
{
    // The relay buffer serves the next chunk: a rest in it moves to a block
    // of its own.  A pipe stays as it is.
    if (!lpChunk->hPipe && !lpChunk->lpBlock) {
        char *lpBlock = new (std::nothrow) char[lpChunk->nBytes];
        if (!lpBlock)
            return false;
        std::memcpy(lpBlock, lpChunk->lpBytes, lpChunk->nBytes);
        lpChunk->lpBlock = lpChunk->lpBytes = lpBlock;
    }
    lpWriter->Rest = *lpChunk;
    *lpChunk = RelayChunk{};
    return true;
}
