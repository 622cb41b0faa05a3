#pragma once

#include "export/ExportFolder.h"

#include <QString>

namespace kestrova {

// Every export into a folder writes the same "background.mov" there. An
// export claims that file from before it replaces it until its composition has
// opened it; a second export into the same folder waits for the claim, so it
// never replaces a filmstrip that another export is still about to read.
// Released by the destructor, on any thread. Once the file is written the
// claim also holds it open, so the composition reads the very file written
// even if something else is put at its name meanwhile.
class FilmstripClaim {
public:
    FilmstripClaim() = default;
    // Blocks until no other claim on `filmstripPath` is held.
    static FilmstripClaim acquire(const QString &filmstripPath);

    FilmstripClaim(FilmstripClaim &&other) noexcept;
    FilmstripClaim &operator=(FilmstripClaim &&other) noexcept;
    FilmstripClaim(const FilmstripClaim &) = delete;
    FilmstripClaim &operator=(const FilmstripClaim &) = delete;
    ~FilmstripClaim();

    void release();

    void holdFile(UniqueFd file) { m_file = std::move(file); }
    // The file written, if held; invalid otherwise.
    UniqueFd takeFile() { return std::move(m_file); }

private:
    explicit FilmstripClaim(QString path)
        : m_path(std::move(path)) {}
    QString m_path; // empty when nothing is held
    UniqueFd m_file;
};

} // namespace kestrova
