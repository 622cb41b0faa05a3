# Writes the session bus's service file at install time, so that its Exec
# names the program where this install (or the package) puts it, whatever
# prefix the build was configured with.
set(_root "$ENV{DESTDIR}")
set(_prefix "${CMAKE_INSTALL_PREFIX}")
set(_file "${_root}${_prefix}/share/dbus-1/services/app.kestrova.Kestrova.SearchProvider.service")
file(WRITE "${_file}"
     "[D-BUS Service]\nName=app.kestrova.Kestrova.SearchProvider\nExec=${_prefix}/bin/kestrova search-provider\n")
message(STATUS "Installing: ${_file}")
