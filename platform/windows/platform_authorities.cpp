// Trusted authorities on Windows: the machine's "ROOT" certificate store, which an administrator or
// the site's policy fills, read certificate by certificate for the TLS layer.
#include "platform/platform.h"
#include "platform/windows/windows_support.h"

#include <wincrypt.h>

const char* platform_default_trust_file() { return ""; }

int platform_system_authorities(platform_authority_sink add, void* user)
{
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return windows_fail();
    int count = 0;
    // Each call releases the certificate it is given and the last one ends the walk released too.
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
         certificate = CertEnumCertificatesInStore(store, certificate)) {
        if ((certificate->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
        add(certificate->pbCertEncoded, certificate->cbCertEncoded, user);
        count++;
    }
    CertCloseStore(store, 0);
    return count;
}
