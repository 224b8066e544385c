# Run by `cmake --install` and by CPack: makes the files that name the install prefix or that are
# shipped compressed, straight into the install tree.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(root "$ENV{DESTDIR}${prefix}")

function(quillory_installed path)
  message(STATUS "Installing: ${path}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

function(quillory_gzip path)
  execute_process(COMMAND "${QUILLORY_GZIP}" -9nf "${path}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${path}: ${status}")
  endif()
endfunction()

set(QUILLORY_EXTENSION_PATH "${prefix}/${QUILLORY_LIBEXECDIR}/quillory/com_norvash_pellux_mac_camera")
set(unit "${root}/${QUILLORY_USER_UNIT_DIR}/com.norvash.pellux.mac.camera.service")
configure_file("${QUILLORY_PACKAGING_DIR}/com.norvash.pellux.mac.camera.service.in" "${unit}" @ONLY)
quillory_installed("${unit}")

set(metainfo "${root}/${QUILLORY_DATADIR}/metainfo/com.norvash.pellux.mac.metainfo.xml")
configure_file("${QUILLORY_PACKAGING_DIR}/com.norvash.pellux.mac.metainfo.xml.in" "${metainfo}" @ONLY)
quillory_installed("${metainfo}")

foreach(page Quillory_for_Mac quillory-tablet quillory-camera-viewer)
  set(path "${root}/${QUILLORY_MANDIR}/man1/${page}.1")
  configure_file("${QUILLORY_PACKAGING_DIR}/man/${page}.1" "${path}" @ONLY)
  quillory_gzip("${path}")
  quillory_installed("${path}.gz")
endforeach()

set(doc "${root}/${QUILLORY_DOCDIR}")
configure_file("${QUILLORY_PACKAGING_DIR}/copyright" "${doc}/copyright" COPYONLY)
quillory_installed("${doc}/copyright")
execute_process(COMMAND date -u -R -d "${QUILLORY_RELEASE_DATE} 12:00" OUTPUT_VARIABLE stamp
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${doc}/changelog" "quillory (${PROJECT_VERSION}) stable; urgency=medium\n\n"
     "  * ${QUILLORY_RELEASE_NOTE}\n\n -- ${QUILLORY_MAINTAINER}  ${stamp}\n")
quillory_gzip("${doc}/changelog")
quillory_installed("${doc}/changelog.gz")

# The icon at the sizes menus, docks and the tray ask for, drawn from the scalable one.
if(QUILLORY_RSVG_CONVERT)
  foreach(size 16 22 24 32 48 64 128 256)
    set(png "${root}/${QUILLORY_DATADIR}/icons/hicolor/${size}x${size}/apps/com.norvash.pellux.mac.png")
    get_filename_component(folder "${png}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    execute_process(COMMAND "${QUILLORY_RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${QUILLORY_APP_ICON}"
                    COMMAND_ERROR_IS_FATAL ANY)
    quillory_installed("${png}")
  endforeach()
else()
  message(WARNING "rsvg-convert (librsvg2-bin) is missing: the icon is installed only as SVG")
endif()
