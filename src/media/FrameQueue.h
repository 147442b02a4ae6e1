#pragma once
// FrameQueue: the holder of one program's newest preview or program frame,
// with the two take flags that the take and the "pvw"/"pgm" tiles share.
//
// The holder keeps at most one frame. Frames offered before anybody read are
// dropped, so no readback slot is held for a program whose preview or
// program picture is shown nowhere; after the first read every offered frame
// replaces the held one.
//
// Owner: shared (std::shared_ptr) between its registry (PreviewFrame or
// ProgramFrame) and every reader and writer that took it. Thread-safe: the
// writer is the bus window's render thread, the readers the render threads of
// the program's other windows, the take runs on the program model's caller.
#include <QMutex>
#include <QRecursiveMutex>

#include <cstdint>
#include <memory>

class VideoFrame;

class FrameQueue {
public:
    // Keeps the frame once some reader asked; otherwise drops it.
    void addNewFrame(std::shared_ptr<VideoFrame> frame);
    // The newest frame (possibly none); from now on frames are kept.
    std::shared_ptr<VideoFrame> getFrameData();
    // Lets go of the held frame (and so of its readback slot).
    void destroy();
    // Some reader asked: offered frames are kept from now on.
    bool isRequested() const;
    // Whether the held frame is this one (without counting as a read).
    bool holds(const std::shared_ptr<VideoFrame>& candidate) const;

    // The take flag of this bus: set by a take, cleared by the bus window's
    // tile once its transition reached what the take asked for. A take that
    // no pass carries out (a program that is not rendered, a render thread
    // held up) ends by itself lastsMs after it began, plus a grace for the
    // wait on the new source's first picture and a late pass: nobody waits
    // for it without a bound. Read and written under the take lock, so the
    // tile's end and a new take's start never cross.
    bool getTakeState() const;
    void setTakeState(bool state);
    // Sets the flag for a take expected to last lastsMs; returns the take's
    // serial (never 0), which the tile that carries it out hands back to end it.
    int beginTake(int64_t lastsMs);
    // Clears the flag when serial is the newest take's: the end of an
    // earlier take never ends a later one.
    void endTake(int serial);
    // The bus window stopped or started drawing: the newest take ends now,
    // whether or not it is still underway, since no tile carried it out
    // meanwhile; the tile that carries it goes to where it ends at once
    // (takeStopped), so that the bus shows what the program reads back.
    void stopTake();
    // Whether stopTake() ended the take with this serial.
    bool takeStopped(int serial) const;
    // The flag as the tiles and stopTake() leave it, whatever its bound
    // says: tells a take a tile ended from one that outlived its bound.
    bool takeFlagSet() const;
    // Set by the take; read and cleared by the bus tiles as they blend.
    bool getIsTaking() const;
    void setIsTaking(bool taking);

private:
    mutable QRecursiveMutex frame_mutex;
    std::shared_ptr<VideoFrame> frame;
    bool requested = false;
    bool isTaking = false;
    mutable QMutex take_mutex;
    bool takeState = false;
    int takeSerial = 0;
    int stoppedSerial = 0;
    int64_t takeDeadlineMs = 0;
};
