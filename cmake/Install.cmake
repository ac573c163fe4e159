# `cmake --install` lays the program out as its bundle settings describe: the program's folder
# <prefix>/lib/corvanta-dudo/ with the executable and the engine beside it, a command link in
# <prefix>/bin, the desktop entry that claims "corvantalink:" links, and the icons in the hicolor
# theme. The folder is what an update replaces as a whole, when it holds only what its list names.
if(NOT (TARGET corvanta-dudo AND TARGET corvantalink-engine))
  return()
endif()

set(DUDO_PROGRAM_DIR lib/corvanta-dudo)
install(TARGETS corvanta-dudo corvantalink-engine RUNTIME DESTINATION ${DUDO_PROGRAM_DIR})
# The list of the folder's files (shell/updater/install.hpp): the updater replaces only a folder
# that holds exactly these, so nothing else put there is ever deleted. Name every file installed
# into the folder here.
install(CODE [[
  file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/corvanta-dudo/.corvanta-dudo.files"
       "corvanta-dudo\ncorvantalink-engine\n")
]])

foreach(size 32 128)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ai.corvanta.dudo.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME ai.corvanta.dudo.png)

# The link and the desktop entry name the prefix the install actually goes to (--prefix included).
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")
  file(CREATE_LINK ../lib/corvanta-dudo/corvanta-dudo "${root}/bin/corvanta-dudo" SYMBOLIC)
  message(STATUS "Installing: ${root}/bin/corvanta-dudo")
  set(exe "${CMAKE_INSTALL_PREFIX}/bin/corvanta-dudo")
  if(exe MATCHES "[%\n\r]")
    message(FATAL_ERROR "a prefix with %, or a line break, cannot go into a desktop entry")
  endif()
  # The path is quoted only when the desktop-entry rules require it: xdg-open's own launcher
  # (xdg-utils 1.1.3) runs the Exec line's first word with its quotes still on.
  set(reserved FALSE)
  foreach(c " " "\t" "\"" "'" "\\" ">" "<" "~" "|" "&" ";" "$" "*" "?" "#" "(" ")" "`" "=")
    string(FIND "${exe}" "${c}" at)
    if(NOT at EQUAL -1)
      set(reserved TRUE)
    endif()
  endforeach()
  if(reserved)
    # Inside double quotes, " ` $ and \ take a backslash, then the entry's string escaping
    # doubles every backslash.
    string(REPLACE "\\" "\\\\" exe "${exe}")
    string(REPLACE "\"" "\\\"" exe "${exe}")
    string(REPLACE "`" "\\`" exe "${exe}")
    string(REPLACE "$" "\\$" exe "${exe}")
    string(REPLACE "\\" "\\\\" exe "${exe}")
    set(exe "\"${exe}\"")
  endif()
  file(WRITE "${root}/share/applications/ai.corvanta.dudo.desktop"
"[Desktop Entry]
Type=Application
Version=1.0
Name=Corvanta Dudo
Comment=Your AI coding tools on your organisation's AI account
Exec=${exe} %u
Icon=ai.corvanta.dudo
Terminal=false
StartupNotify=true
StartupWMClass=ai.corvanta.dudo
Categories=Development;
MimeType=x-scheme-handler/corvantalink;
")
  message(STATUS "Installing: ${root}/share/applications/ai.corvanta.dudo.desktop")
]])
