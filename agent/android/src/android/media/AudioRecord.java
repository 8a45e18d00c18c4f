package android.media;

import dev.halvero.phonehost.PhoneState;

/**
 * A recorder that yields what the phone "plays": a steady sine tone (audio.tone_hz,
 * 440 Hz by default) as 16-bit little-endian PCM, delivered in real time.
 */
public class AudioRecord {
    public static final int STATE_UNINITIALIZED = 0;
    public static final int STATE_INITIALIZED = 1;
    public static final int RECORDSTATE_STOPPED = 1;
    public static final int RECORDSTATE_RECORDING = 3;
    public static final int ERROR_INVALID_OPERATION = -3;
    public static final int ERROR_BAD_VALUE = -2;

    private final int sampleRate;
    private final int channels;
    private final double toneHz;
    private volatile int state;
    private volatile int recordingState = RECORDSTATE_STOPPED;
    private long startNanos;
    private long framesDelivered;
    private final Object readLock = new Object();

    public AudioRecord(int audioSource, int sampleRateInHz, int channelConfig, int audioFormat, int bufferSizeInBytes) {
        this(sampleRateInHz, channelConfig, audioFormat, true);
        if (audioSource < 0 || audioSource > 10) {
            throw new IllegalArgumentException("Invalid audio source " + audioSource);
        }
        int frameSize = channels * 2;
        if (bufferSizeInBytes % frameSize != 0 || bufferSizeInBytes < 1) {
            throw new IllegalArgumentException("Invalid audio buffer size " + bufferSizeInBytes + " (frame size "
                    + frameSize + ")");
        }
    }

    private AudioRecord(int sampleRateInHz, int channelConfig, int audioFormat, boolean valid) {
        sampleRate = sampleRateInHz;
        channels = channelConfig == AudioFormat.CHANNEL_IN_STEREO ? 2 : 1;
        toneHz = PhoneState.integer("audio.tone_hz", 440);
        state = valid && audioFormat == AudioFormat.ENCODING_PCM_16BIT && sampleRateInHz >= 4000
                && sampleRateInHz <= 192000 ? STATE_INITIALIZED : STATE_UNINITIALIZED;
    }

    public static int getMinBufferSize(int sampleRateInHz, int channelConfig, int audioFormat) {
        if (audioFormat != AudioFormat.ENCODING_PCM_16BIT || sampleRateInHz < 4000 || sampleRateInHz > 192000) {
            return ERROR_BAD_VALUE;
        }
        int channels = channelConfig == AudioFormat.CHANNEL_IN_STEREO ? 2 : 1;
        return sampleRateInHz / 25 * channels * 2;
    }

    public int getState() { return state; }
    public int getRecordingState() { return recordingState; }
    public int getSampleRate() { return sampleRate; }

    public void startRecording() {
        if (state != STATE_INITIALIZED) {
            throw new IllegalStateException("startRecording() called on an uninitialized AudioRecord.");
        }
        synchronized (readLock) {
            startNanos = System.nanoTime();
            framesDelivered = 0;
        }
        recordingState = RECORDSTATE_RECORDING;
    }

    public void stop() {
        if (state != STATE_INITIALIZED) {
            throw new IllegalStateException("stop() called on an uninitialized AudioRecord.");
        }
        recordingState = RECORDSTATE_STOPPED;
    }

    public void release() {
        recordingState = RECORDSTATE_STOPPED;
        state = STATE_UNINITIALIZED;
    }

    /** Blocks until the requested bytes' worth of time has passed, then fills them. */
    public int read(byte[] audioData, int offsetInBytes, int sizeInBytes) {
        if (state != STATE_INITIALIZED || recordingState != RECORDSTATE_RECORDING) {
            return ERROR_INVALID_OPERATION;
        }
        if (audioData == null || offsetInBytes < 0 || sizeInBytes < 0 || offsetInBytes + sizeInBytes > audioData.length) {
            return ERROR_BAD_VALUE;
        }
        int frameBytes = 2 * channels;
        int frames = sizeInBytes / frameBytes;
        synchronized (readLock) {
            long due = startNanos + (framesDelivered + frames) * 1_000_000_000L / sampleRate;
            long wait = due - System.nanoTime();
            if (wait > 0) {
                try {
                    Thread.sleep(wait / 1_000_000L, (int) (wait % 1_000_000L));
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    return 0;
                }
            }
            int at = offsetInBytes;
            for (int i = 0; i < frames; i++) {
                double t = (framesDelivered + i) / (double) sampleRate;
                short sample = (short) (Math.sin(2 * Math.PI * toneHz * t) * 8000);
                for (int c = 0; c < channels; c++) {
                    audioData[at++] = (byte) sample;
                    audioData[at++] = (byte) (sample >> 8);
                }
            }
            framesDelivered += frames;
            return frames * frameBytes;
        }
    }
}
