// The remote service steps of the installer: version check, package retrieval and registration.
#pragma once

// Set by --proxy: service requests go through the external downloader instead of the HTTP client.
extern int service_proxy;

int check_for_update(unsigned stamp, int update_wanted);
int fetch_package(unsigned stamp);
int install_package();
int install_update();
