# The Debian package, made from this build tree by CPack's DEB generator
# (scripts/package.sh runs `cpack`). CPack packages exactly what the tests
# just ran, without compiling the tree a second time, and still computes the
# library dependencies with dpkg-shlibdeps.
#
# Its name, version and architecture are the ones the update service checks
# with `dpkg-deb --field`: the version carries the three numbers of the
# update manifest and no Debian revision.

set(KAVRI_SHARE_LINUX ${CMAKE_SOURCE_DIR}/Resources/linux)

# Desktop entry, named after the application id the windows carry, so a
# Wayland compositor matches windows to it.
configure_file(${KAVRI_SHARE_LINUX}/kavri.desktop.in ${CMAKE_BINARY_DIR}/share/${KAVRI_BUNDLE_ID}.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/share/${KAVRI_BUNDLE_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The application's icon in the hicolor theme: the drawing itself, and the
# bitmap sizes panels and menus ask for, drawn from it at build time.
install(FILES ${KAVRI_SHARE_LINUX}/icons/kavri.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${KAVRI_BUNDLE_ID}.svg)
find_program(KAVRI_RSVG_CONVERT rsvg-convert)
if(KAVRI_RSVG_CONVERT)
  set(_kavri_icon_pngs)
  foreach(size 16 22 24 32 48 64 128 256)
    set(png ${CMAKE_BINARY_DIR}/share/icons/${size}/${KAVRI_BUNDLE_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/icons/${size}
      COMMAND ${KAVRI_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${KAVRI_SHARE_LINUX}/icons/kavri.svg
      DEPENDS ${KAVRI_SHARE_LINUX}/icons/kavri.svg VERBATIM)
    list(APPEND _kavri_icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(kavri_icons ALL DEPENDS ${_kavri_icon_pngs})
endif()
# The tray's state images, light and dark, for panels that take icons by
# name from the theme.
file(GLOB _kavri_state_icons ${CMAKE_SOURCE_DIR}/Sources/FenwardenApp/icons/*.svg)
foreach(icon ${_kavri_state_icons})
  get_filename_component(name ${icon} NAME)
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/status RENAME kavri-${name})
endforeach()

# The manual page, compressed as Debian keeps them.
set(_kavri_man ${CMAKE_BINARY_DIR}/share/man/FenwardenApp.1.gz)
add_custom_command(OUTPUT ${_kavri_man}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/man
  COMMAND gzip -9n -c ${KAVRI_SHARE_LINUX}/FenwardenApp.1 > ${_kavri_man}
  DEPENDS ${KAVRI_SHARE_LINUX}/FenwardenApp.1 VERBATIM)
add_custom_target(kavri_manual ALL DEPENDS ${_kavri_man})
install(FILES ${_kavri_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian wants the copyright and changelog of every package in its doc folder.
set(_kavri_changelog ${CMAKE_BINARY_DIR}/share/doc/changelog.gz)
add_custom_command(OUTPUT ${_kavri_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/doc
  COMMAND gzip -9n -c ${KAVRI_SHARE_LINUX}/debian/changelog > ${_kavri_changelog}
  DEPENDS ${KAVRI_SHARE_LINUX}/debian/changelog VERBATIM)
add_custom_target(kavri_changelog ALL DEPENDS ${_kavri_changelog})
install(FILES ${_kavri_changelog} ${KAVRI_SHARE_LINUX}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KAVRI_DEB_PACKAGE})

# What the drives need of the system's disk service: the polkit rule that
# lets members of group kavri in a local active session set up their loop
# devices, format empty ones and mount btrfs ones, and the mount option a read-only look at a drive after an unclean detach needs.
# udisks2 reads that option from one file, /etc/udisks2/mount_options.conf,
# which is the administrator's (no package owns it, and udisks2 has no folder
# for pieces of it): the package does not ship it, its postinst adds the
# line when the file lacks it, marked, and postrm takes it back on purge.
install(FILES ${CMAKE_SOURCE_DIR}/Resources/polkit/50-kavri-udisks.rules
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d)
# 4096-byte sectors for the loops over our helper's image (read the rule).
install(FILES ${CMAKE_SOURCE_DIR}/Resources/udev/60-kavri-loop.rules DESTINATION lib/udev/rules.d)
# Read at configure time: an edit of the file configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/Resources/udisks2/mount_options.conf)
file(STRINGS ${CMAKE_SOURCE_DIR}/Resources/udisks2/mount_options.conf KAVRI_UDISKS_BTRFS_ALLOW
     REGEX "^btrfs_allow=" LIMIT_COUNT 1)
if(NOT KAVRI_UDISKS_BTRFS_ALLOW MATCHES "rescue=nologreplay")
  message(FATAL_ERROR "Resources/udisks2/mount_options.conf: no btrfs_allow line with rescue=nologreplay")
endif()
configure_file(${KAVRI_SHARE_LINUX}/debian/postinst.in ${CMAKE_BINARY_DIR}/debian/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KAVRI_DEB_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KAVRI")
set(CPACK_PACKAGE_CONTACT "KAVRI maintainers <maintainers@kavri.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "encrypted drives that open with a FIDO2 security key")
set(CPACK_PACKAGE_DESCRIPTION
    "KAVRI keeps your files in encrypted drives that open only with a FIDO2\nsecurity key (hmac-secret) or a 24-word recovery phrase. Pulling the key,\nsleep, the screen lock, idleness or a panic shortcut lock them again. A\ntray application manages the drives; a guard process ejects every drive\nwhen the application ends.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME ${KAVRI_DEB_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KAVRI_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_FILE_NAME ${KAVRI_DEB_PACKAGE}_${PROJECT_VERSION}_${KAVRI_DEB_ARCHITECTURE}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kavri.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the programs run or talk to rather than link, which dpkg-shlibdeps
# cannot see: the tools of the disk images and file system, FUSE, the process
# listing of busy drives, setcap for the helper's capabilities at
# configuration time (its owner and mode are a dpkg-statoverride), and the disk service that attaches drives for the
# desktop user (udisks2, with polkitd to judge our rule and udev to report
# the loop devices).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "adduser, btrfs-progs, fuse3, libcap2-bin, qt6-qpa-plugins, dbus, udisks2, polkitd, udev")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/postinst ${KAVRI_SHARE_LINUX}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
