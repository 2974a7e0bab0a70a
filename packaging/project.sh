# Where the project lives and who signs its packages, for scripts/release.
# Sourced, not run. Set these before the first release is published: the
# scoop and winget manifests, the Debian package and the update notices name
# them.
project_homepage=https://github.com/velarion/velarion-container
# The release VERSION's files are published under $project_download_base/vVERSION/.
project_download_base=$project_homepage/releases/download
project_maintainer="Velarion Releases <releases@velarion.invalid>"
