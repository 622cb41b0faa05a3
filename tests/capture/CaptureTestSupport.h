#pragma once

#include "capture/CaptureSource.h"
#include "capture/FocusedApplicationSource.h"
#include "foundation/Bookmark.h"
#include "foundation/Preferences.h"
#include "foundation/TurboJpeg.h"

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <optional>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrova::test {

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
};

// Stores a bookmark of `folder` as the working folder.
inline bool chooseWorkingFolder(Preferences &preferences, const QString &folder) {
    auto created = Bookmark::create(QUrl::fromLocalFile(folder));
    if (!std::holds_alternative<QByteArray>(created))
        return false;
    preferences.setValue(prefkeys::workingDirectoryBookmark, std::get<QByteArray>(created));
    return true;
}

// A display that shows one solid colour, or a list error, or nothing. Its
// image() can be held closed, to catch a tick in the middle of a grab.
class FakeCaptureSource final : public CaptureSource {
public:
    QSize size{64, 48};
    Rgb colour{255, 0, 0};
    bool failList = false;
    bool noImage = false;
    // One pixel of another colour, when set.
    std::optional<QPoint> oddPixel;
    // When set, the source lists these windows with every frame, as X11 does.
    std::optional<std::vector<VisibleWindow>> windows;

    bool listsWindows() const override { return windows.has_value(); }

    std::variant<std::vector<Display>, DisplayListError> activeDisplays() override {
        {
            std::lock_guard lock(m_mutex);
            m_listingThreads.push_back(QThread::currentThread());
        }
        if (failList)
            return DisplayListError{QStringLiteral("display list refused (code 1001)")};
        return std::vector<Display>{Display{QStringLiteral("fake"), QRect(QPoint(), size)}};
    }

    std::optional<Frame> image(const Display &display) override {
        std::unique_lock lock(m_mutex);
        ++waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --waiting;
        if (noImage)
            return std::nullopt;
        const int width = display.geometry.width();
        const int height = display.geometry.height();
        auto pixels = std::make_shared<std::vector<uchar>>(std::size_t(width) * height * 4);
        for (std::size_t i = 0; i < pixels->size(); i += 4) {
            (*pixels)[i] = uchar(colour.blue);
            (*pixels)[i + 1] = uchar(colour.green);
            (*pixels)[i + 2] = uchar(colour.red);
            (*pixels)[i + 3] = 0xff;
        }
        if (oddPixel) {
            const std::size_t at = (std::size_t(oddPixel->y()) * width + oddPixel->x()) * 4;
            (*pixels)[at] = uchar(255 - colour.blue);
            (*pixels)[at + 1] = uchar(255 - colour.green);
        }
        Frame frame{width, height, width * 4, PixelLayout::bgrx, pixels->data(), pixels};
        if (windows) {
            frame.windows = *windows;
            frame.windowsKnown = true;
        }
        return frame;
    }

    void hold() {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int grabsWaiting() {
        std::lock_guard lock(m_mutex);
        return waiting;
    }

    // Threads that asked for the display list.
    std::vector<QThread *> listingThreads() {
        std::lock_guard lock(m_mutex);
        return m_listingThreads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int waiting = 0;
    std::vector<QThread *> m_listingThreads;
};

class FixedFocusedApplication final : public FocusedApplicationSource {
public:
    explicit FixedFocusedApplication(QString name)
        : m_name(std::move(name)) {}
    std::optional<RunningApplication> focusedApplication() override {
        return RunningApplication{m_name};
    }

private:
    QString m_name;
};

// Makes a folder (or a file) refuse writes while it lives. Permission bits do
// not stop root, so as root it is made immutable instead.
// A disk that takes at most `bytes` more of any file this process writes
// (the file size limit, its signal ignored so writes fail with EFBIG), for as
// long as the object lives.
class SmallDisk {
public:
    explicit SmallDisk(rlim_t bytes) {
        m_ready = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = m_saved;
        small.rlim_cur = bytes;
        m_ready = m_ready && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~SmallDisk() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool isReady() const { return m_ready; }

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int) = nullptr;
    bool m_ready = false;
};

class UnwritableFolder {
public:
    explicit UnwritableFolder(QString path)
        : m_path(std::move(path)) {
        m_asRoot = ::geteuid() == 0;
        m_ok = m_asRoot ? setImmutable(true) : ::chmod(encoded(), 0500) == 0;
    }
    ~UnwritableFolder() {
        if (m_asRoot)
            setImmutable(false);
        else
            ::chmod(encoded(), 0700);
    }
    UnwritableFolder(const UnwritableFolder &) = delete;
    UnwritableFolder &operator=(const UnwritableFolder &) = delete;
    bool isReady() const { return m_ok; }

private:
    const char *encoded() {
        m_bytes = QFile::encodeName(m_path);
        return m_bytes.constData();
    }
    bool setImmutable(bool on) {
        const int fd = ::open(encoded(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    QString m_path;
    QByteArray m_bytes;
    bool m_asRoot = false;
    bool m_ok = false;
};

// A decoded JPEG, 8-bit RGB.
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<uchar> rgb;

    Rgb pixel(int x, int y) const {
        const std::size_t at = (std::size_t(y) * width + x) * 3;
        return Rgb{rgb[at], rgb[at + 1], rgb[at + 2]};
    }
};

inline std::optional<DecodedImage> decodeJpeg(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    TurboJpegHandle decompressor = makeJpegDecompressor();
    auto *data = reinterpret_cast<unsigned char *>(bytes.data());
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decompressor.get(), data, bytes.size(), &width, &height, &subsampling,
                            &colourspace) != 0)
        return std::nullopt;
    DecodedImage image{width, height, std::vector<uchar>(std::size_t(width) * height * 3)};
    if (tjDecompress2(decompressor.get(), data, bytes.size(), image.rgb.data(), width, 0, height,
                      TJPF_RGB, 0) != 0)
        return std::nullopt;
    return image;
}

// True when every channel is within `tolerance` (JPEG is lossy).
inline bool closeTo(const Rgb &actual, const Rgb &expected, int tolerance = 10) {
    return std::abs(actual.red - expected.red) <= tolerance &&
           std::abs(actual.green - expected.green) <= tolerance &&
           std::abs(actual.blue - expected.blue) <= tolerance;
}

// A home of its own for the `kestrova` program at `command` in
// `environment` (its XDG folders in `home`), with its working folder "work"
// chosen through `kestrova folder`.
inline bool prepareCommandHome(const QTemporaryDir &home, QProcessEnvironment &environment,
                               const QString &command) {
    for (const char *name : {"config", "data", "runtime", "work"})
        if (!QDir(home.path()).mkpath(QString::fromLatin1(name)))
            return false;
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    QProcess folder;
    folder.setProcessEnvironment(environment);
    folder.start(command, {QStringLiteral("folder"), home.filePath(QStringLiteral("work"))});
    return folder.waitForFinished(20000) && folder.exitCode() == 0;
}

inline QStringList entries(const QString &folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

inline int permissions(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

} // namespace kestrova::test
