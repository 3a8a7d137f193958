#pragma once

#include "support/bridge_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <string>

// A certificate authority the program trusts through SSL_CERT_FILE, and nothing else:
// SSL_CERT_DIR names a folder without hashed certificates, so the machine's roots play no
// part. It is the run's own authority when the run names one (test_ca::for_run).
struct trust {
  temp_dir dir;
  test_ca ca = test_ca::for_run("Brisalto test CA");
  std::string ca_file = dir.write("ca.pem", ca.cert_pem()).string();

  child_process::env_changes env(const child_process::env_changes& extra = {}) const
  {
    child_process::env_changes e{{"SSL_CERT_FILE", ca_file}, {"SSL_CERT_DIR", dir.path().string()}};
    e.insert(e.end(), extra.begin(), extra.end());
    return clean_env(e);
  }
};
