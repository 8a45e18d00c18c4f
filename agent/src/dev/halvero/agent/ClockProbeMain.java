package dev.halvero.agent;

import java.io.DataOutputStream;
import java.io.IOException;

/** Writes the phone's monotonic clock in microseconds as one big-endian 64-bit number. */
public final class ClockProbeMain {
    private ClockProbeMain() {}

    public static void main(String[] args) throws IOException {
        DataOutputStream out = new DataOutputStream(System.out);
        out.writeLong(System.nanoTime() / 1000L);
        out.flush();
    }
}
