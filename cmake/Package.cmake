# What `cmake --install` puts beside the two programs (manual pages, bash completion; the desktop
# entry and icon come with the window, ui/), and the Debian package `make package` builds from it.
include(GNUInstallDirs)

set(QUARRIX_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${QUARRIX_DOC_DIR})
string(TIMESTAMP QUARRIX_MAN_DATE "%B %Y" UTC)

# The window's page is written by hand (it has few options); it only takes the version and date.
configure_file(${PROJECT_SOURCE_DIR}/man/quarrix.1.in ${QUARRIX_DOC_DIR}/quarrix.1 @ONLY)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
add_custom_command(OUTPUT ${QUARRIX_DOC_DIR}/quarrix.1.gz
  COMMAND ${GZIP_EXECUTABLE} -9n -c ${QUARRIX_DOC_DIR}/quarrix.1 > ${QUARRIX_DOC_DIR}/quarrix.1.gz
  DEPENDS ${QUARRIX_DOC_DIR}/quarrix.1 VERBATIM)
set(QUARRIX_DOCS ${QUARRIX_DOC_DIR}/quarrix.1.gz)

# The command line's page and completion come from its own --help, so they follow its options.
if(TARGET quarrix-cli)
  add_custom_command(OUTPUT ${QUARRIX_DOC_DIR}/quarrix-cli
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make-completion.sh $<TARGET_FILE:quarrix-cli> ${QUARRIX_DOC_DIR}/quarrix-cli
    DEPENDS quarrix-cli ${PROJECT_SOURCE_DIR}/scripts/make-completion.sh VERBATIM)
  list(APPEND QUARRIX_DOCS ${QUARRIX_DOC_DIR}/quarrix-cli)
  install(FILES ${QUARRIX_DOC_DIR}/quarrix-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

  find_program(HELP2MAN_EXECUTABLE help2man)
  if(HELP2MAN_EXECUTABLE)
    add_custom_command(OUTPUT ${QUARRIX_DOC_DIR}/quarrix-cli.1.gz
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make-manpage.sh $<TARGET_FILE:quarrix-cli>
              ${PROJECT_SOURCE_DIR}/man/quarrix-cli.h2m ${QUARRIX_DOC_DIR}/quarrix-cli.1.gz
      DEPENDS quarrix-cli ${PROJECT_SOURCE_DIR}/scripts/make-manpage.sh ${PROJECT_SOURCE_DIR}/man/quarrix-cli.h2m
      VERBATIM)
    list(APPEND QUARRIX_DOCS ${QUARRIX_DOC_DIR}/quarrix-cli.1.gz)
    install(FILES ${QUARRIX_DOC_DIR}/quarrix-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(WARNING "help2man not found: quarrix-cli is built and installed without its manual page "
                    "(scripts/install-deps.sh installs it)")
  endif()
endif()
if(QUARRIX_GUI)
  install(FILES ${QUARRIX_DOC_DIR}/quarrix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# What Debian wants beside every package's files: the copyright and the changelog (gzipped; a package
# without a Debian revision is native, so its changelog is changelog.gz).
string(TIMESTAMP QUARRIX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${QUARRIX_DOC_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${QUARRIX_DOC_DIR}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9n -c ${QUARRIX_DOC_DIR}/changelog > ${QUARRIX_DOC_DIR}/changelog.gz
  DEPENDS ${QUARRIX_DOC_DIR}/changelog VERBATIM)
list(APPEND QUARRIX_DOCS ${QUARRIX_DOC_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${QUARRIX_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quarrix)
add_custom_target(docs ALL DEPENDS ${QUARRIX_DOCS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarrix)
set(CPACK_PACKAGE_VENDOR "Quarrix")
set(CPACK_PACKAGE_CONTACT "Quarrix maintainers <maintainers@quarrix.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recover photos and videos from camera cards, disk images and drives")
# Debian shows the description as it stands: lines under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Quarrix finds photos and videos on camera memory cards, disk images and
drives without the help of their file system, so deleted files, formatted
cards and broken file systems give them back. It carves them straight out
of the raw volume: JPEG photos (baseline, extended, progressive and
arithmetic-coded) and the JPEG previews inside camera RAW files; camera RAW
files whole (CR2, CR3, NEF, ARW, SR2, DNG, ORF, PEF, RW2); phone photos
(HEIC, HEIF, AVIF); and videos (MP4, MOV, 3GP, AVCHD MTS). Each file is
rebuilt as cleanly as it can be and kept only when it decodes. The source
is only ever opened for reading. A window (quarrix) and a command line
(quarrix-cli) share one engine; an interrupted scan can be resumed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The home page goes into the package only once it is a real address, not the build's placeholder.
if(NOT QUARRIX_HOME_URL MATCHES "[.]example[.]")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUARRIX_HOME_URL})
endif()
# The libraries the programs link, as dpkg-shlibdeps finds them in the installed binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)

if(QUARRIX_TESTS AND TARGET quarrix-cli)
  add_test(NAME package_install_use_remove
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/install_use_remove.sh ${PROJECT_BINARY_DIR}
                   ${PROJECT_VERSION})
  # 77: not root, no dpkg, or a quarrix package that is not ours is installed.
  set_tests_properties(package_install_use_remove PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
