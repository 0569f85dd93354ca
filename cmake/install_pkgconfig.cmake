# Runs at install time (install(SCRIPT)): writes quorvex.pc for the prefix being installed to and
# installs it. Under DESTDIR it still names the prefix, not the stage: the staged tree is what
# will be unpacked there (a build against the stage sets PKG_CONFIG_SYSROOT_DIR).
# Given by the install(CODE) before it: QVX_PC_LIBDIR, QVX_PC_INCLUDEDIR, QVX_PC_VERSION,
# QVX_PC_TEMPLATE, QVX_PC_WORK.
set(QVX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(qvx_pc_dir "${QVX_PC_LIBDIR}/pkgconfig")
if(NOT IS_ABSOLUTE "${QVX_PC_LIBDIR}")
    set(qvx_pc_dir "${CMAKE_INSTALL_PREFIX}/${QVX_PC_LIBDIR}/pkgconfig")
    set(QVX_PC_LIBDIR "\${prefix}/${QVX_PC_LIBDIR}")
endif()
if(NOT IS_ABSOLUTE "${QVX_PC_INCLUDEDIR}")
    set(QVX_PC_INCLUDEDIR "\${prefix}/${QVX_PC_INCLUDEDIR}")
endif()
configure_file("${QVX_PC_TEMPLATE}" "${QVX_PC_WORK}/quorvex.pc" @ONLY)
file(INSTALL DESTINATION "${qvx_pc_dir}" TYPE FILE FILES "${QVX_PC_WORK}/quorvex.pc")
