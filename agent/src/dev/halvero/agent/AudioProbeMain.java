package dev.halvero.agent;

import android.media.AudioRecord;
import java.io.PrintStream;

/** Tries a two-second remote-submix recording and reports what arrived. */
public final class AudioProbeMain {
    static final int SOURCE_REMOTE_SUBMIX = 8;
    static final int SAMPLE_RATE = 48000;
    static final int CHANNEL_MASK_STEREO = 12;
    static final int ENCODING_PCM_16BIT = 2;
    static final int MIN_SELECTED = 16384;
    static final int BLOCK_BYTES = 4096;
    static final long DURATION_MS = 2000;

    private AudioProbeMain() {}

    public static void main(String[] args) {
        PrintStream out = System.out;
        AudioRecord recorder = null;
        int status = 0;
        try {
            int min = AudioRecord.getMinBufferSize(SAMPLE_RATE, CHANNEL_MASK_STEREO, ENCODING_PCM_16BIT);
            int selected = Math.max(min, MIN_SELECTED);
            out.println("minBuffer=" + min + " selected=" + selected);
            recorder = new AudioRecord(SOURCE_REMOTE_SUBMIX, SAMPLE_RATE, CHANNEL_MASK_STEREO, ENCODING_PCM_16BIT, selected);
            out.println("state=" + recorder.getState());
            recorder.startRecording();
            out.println("recordingState=" + recorder.getRecordingState());
            byte[] block = new byte[BLOCK_BYTES];
            long total = 0;
            long nonZero = 0;
            long end = System.currentTimeMillis() + DURATION_MS;
            while (System.currentTimeMillis() < end) {
                int n = recorder.read(block, 0, block.length);
                if (n < 0) {
                    out.println("AudioRecord.read returned " + n);
                    break;
                }
                total += n;
                for (int i = 0; i < n; i++) {
                    if (block[i] != 0) {
                        nonZero++;
                    }
                }
            }
            out.println("bytes=" + total + " nonZero=" + nonZero);
        } catch (Throwable t) {
            t.printStackTrace();
            status = 1;
        } finally {
            if (recorder != null) {
                try {
                    recorder.stop();
                } catch (Throwable ignored) {
                    // Released below.
                }
                recorder.release();
            }
        }
        out.flush();
        System.exit(status);
    }
}
