# The second boot's checks, on the partition the first boot left: sealta unseals what it
# sealed then, and certta still holds the same keys (the host verifies the signature with
# the first boot's certificate).
cd /exchange
check certta-still-provisioned sh -c 'certta-client is-provisioned | grep -qx provisioned'
check certta-sign-after-reboot certta-client sign --digest digest.bin --out signature-boot2.bin
unseal_same_bytes() {
    sealta-client unseal --in sealed.bin --out /tmp/unsealed.bin && cmp /tmp/unsealed.bin plain.bin
}
check sealta-unseal-after-reboot unseal_same_bytes
