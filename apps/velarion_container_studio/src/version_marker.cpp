// The version of this build, written into the executable: the updater of a
// running release reads it from the signed bytes of a new one and takes the
// release only for the version its notice names (libs/self_update,
// release_marker.hpp). Kept by the linker although nothing refers to it.
[[gnu::used]] static const char k_version_marker[] = "\0VELARION-VERSION:" VELARION_VERSION;
