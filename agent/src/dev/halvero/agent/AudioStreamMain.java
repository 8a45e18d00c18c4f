package dev.halvero.agent;

import android.app.Application;
import android.app.Instrumentation;
import android.content.AttributionSource;
import android.content.Context;
import android.content.ContextWrapper;
import android.media.AudioAttributes;
import android.media.AudioFormat;
import android.media.AudioRecord;
import android.net.LocalSocket;
import android.os.Build;
import android.os.Looper;
import android.os.Process;
import android.util.Log;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.reflect.Field;
import java.lang.reflect.Method;

/** Captures what the phone's media players play, while it keeps playing, and streams the PCM. */
public final class AudioStreamMain {
    static final String TAG = "OrvaneAudio";
    static final String SOCKET_PREFIX = "orvane_audio_";
    static final String SHELL_PACKAGE_NAME = "com.android.shell";
    static final int SHELL_UID = 2000;
    static final int SAMPLE_RATE = 48000;
    static final int CHANNEL_MASK_STEREO = 12;
    static final int ENCODING_PCM_16BIT = 2;
    static final int USAGE_MEDIA = 1;
    static final int MIN_SDK = 33;
    static final int THREAD_PRIORITY_AUDIO = -16;
    static final int BLOCK_BYTES = 4096;
    static final int STATE_INITIALIZED = 1;
    static final int RECORDSTATE_RECORDING = 3;

    private AudioStreamMain() {}

    /** The registered policy, the audio manager that registered it, and the recorder of its mix. */
    static final class CaptureSession {
        final AudioRecord recorder;
        final Class<?> policyClass;
        final Object policy;
        final Object audioManager;

        CaptureSession(AudioRecord recorder, Class<?> policyClass, Object policy, Object audioManager) {
            this.recorder = recorder;
            this.policyClass = policyClass;
            this.policy = policy;
            this.audioManager = audioManager;
        }
    }

    /** The system context presented as the shell package, which may register audio policies. */
    static final class AudioCaptureIdentity extends ContextWrapper {
        AudioCaptureIdentity(Context base) {
            super(base);
        }

        @Override
        public String getPackageName() {
            return SHELL_PACKAGE_NAME;
        }

        @Override
        public String getOpPackageName() {
            return SHELL_PACKAGE_NAME;
        }

        @Override
        public AttributionSource getAttributionSource() {
            return new AttributionSource.Builder(SHELL_UID).setPackageName(SHELL_PACKAGE_NAME).build();
        }

        @Override
        public Context getApplicationContext() {
            return this;
        }
    }

    public static void main(String[] args) {
        String token = AgentPlatform.tokenOrUnknown(args);
        CaptureSession session = null;
        LocalSocket socket = null;
        try {
            Process.setThreadPriority(THREAD_PRIORITY_AUDIO);
            session = createDuplicatingCapture(token);
            AudioRecord recorder = session.recorder;
            if (recorder.getState() != STATE_INITIALIZED) {
                throw new IllegalStateException("AudioRecord initialization failed");
            }
            recorder.startRecording();
            if (recorder.getRecordingState() != RECORDSTATE_RECORDING) {
                throw new IllegalStateException("AudioRecord did not start");
            }
            Log.i(TAG, token + " start mode=loop_back_render sample_rate=" + SAMPLE_RATE + " keep_playing_on_device=true");
            socket = AgentPlatform.acceptOne(TAG, token, SOCKET_PREFIX + token);
            stream(token, recorder, socket.getOutputStream());
        } catch (Throwable t) {
            Log.e(TAG, token + " fatal " + t, t);
            t.printStackTrace();
        } finally {
            AgentPlatform.closeQuietly(socket);
            if (session != null) {
                close(token, session);
            }
        }
    }

    static void stream(String token, AudioRecord recorder, OutputStream out) throws IOException {
        byte[] buffer = new byte[BLOCK_BYTES];
        long periodStart = System.nanoTime();
        long bytes = 0;
        long reads = 0;
        long maxWrite = 0;
        while (true) {
            int n = recorder.read(buffer, 0, buffer.length);
            if (n < 0) {
                throw new IOException("AudioRecord.read returned " + n);
            }
            if (n > 0) {
                long start = System.nanoTime();
                out.write(buffer, 0, n);
                long writeUs = (System.nanoTime() - start) / 1000L;
                if (writeUs > maxWrite) {
                    maxWrite = writeUs;
                }
                bytes += n;
                reads++;
            }
            long elapsedMs = (System.nanoTime() - periodStart) / 1000000L;
            if (elapsedMs >= 1000) {
                Log.i(TAG, token + " tick bytes=" + bytes + " reads=" + reads + " max_write_us=" + maxWrite);
                periodStart = System.nanoTime();
                bytes = 0;
                reads = 0;
                maxWrite = 0;
            }
        }
    }

    /** The shell-package identity, installed as the process's application. */
    static Context captureIdentity() throws Exception {
        if (Looper.myLooper() == null) {
            Looper.prepare();
        }
        Class<?> threadClass = Class.forName("android.app.ActivityThread");
        Object thread = threadClass.getMethod("systemMain").invoke(null);
        Context system = (Context) threadClass.getMethod("getSystemContext").invoke(thread);
        AudioCaptureIdentity identity = new AudioCaptureIdentity(system);
        Application app = Instrumentation.newApplication(Application.class, identity);
        Field initial = threadClass.getDeclaredField("mInitialApplication");
        initial.setAccessible(true);
        initial.set(thread, app);
        return identity;
    }

    /** A policy that loops media back to a recorder while the phone still renders it. */
    static CaptureSession createDuplicatingCapture(String token) throws Exception {
        if (Build.VERSION.SDK_INT < MIN_SDK) {
            throw new UnsupportedOperationException("Simultaneous device and PC audio requires Android 13 or newer");
        }
        Class<?> ruleBuilderClass = Class.forName("android.media.audiopolicy.AudioMixingRule$Builder");
        Class<?> ruleClass = Class.forName("android.media.audiopolicy.AudioMixingRule");
        Object ruleBuilder = ruleBuilderClass.getConstructor().newInstance();
        ruleBuilderClass.getMethod("setTargetMixRole", int.class)
                .invoke(ruleBuilder, ruleClass.getField("MIX_ROLE_PLAYERS").getInt(null));
        AudioAttributes media = new AudioAttributes.Builder().setUsage(USAGE_MEDIA).build();
        ruleBuilderClass.getMethod("addRule", AudioAttributes.class, int.class)
                .invoke(ruleBuilder, media, ruleClass.getField("RULE_MATCH_ATTRIBUTE_USAGE").getInt(null));
        Object rule = ruleBuilderClass.getMethod("build").invoke(ruleBuilder);

        AudioFormat format = new AudioFormat.Builder().setEncoding(ENCODING_PCM_16BIT).setSampleRate(SAMPLE_RATE)
                .setChannelMask(CHANNEL_MASK_STEREO).build();
        Class<?> mixBuilderClass = Class.forName("android.media.audiopolicy.AudioMix$Builder");
        Class<?> mixClass = Class.forName("android.media.audiopolicy.AudioMix");
        Object mixBuilder = mixBuilderClass.getConstructor(ruleClass).newInstance(rule);
        mixBuilderClass.getMethod("setFormat", AudioFormat.class).invoke(mixBuilder, format);
        mixBuilderClass.getMethod("setRouteFlags", int.class)
                .invoke(mixBuilder, mixClass.getField("ROUTE_FLAG_LOOP_BACK_RENDER").getInt(null));
        Object mix = mixBuilderClass.getMethod("build").invoke(mixBuilder);

        Context identity = captureIdentity();
        Class<?> policyBuilderClass = Class.forName("android.media.audiopolicy.AudioPolicy$Builder");
        Class<?> policyClass = Class.forName("android.media.audiopolicy.AudioPolicy");
        Object policyBuilder = policyBuilderClass.getConstructor(Context.class).newInstance(identity);
        policyBuilderClass.getMethod("addMix", mixClass).invoke(policyBuilder, mix);
        Object policy = policyBuilderClass.getMethod("build").invoke(policyBuilder);

        // The public (system) registration of the shell context's audio manager: the static
        // variants are package-private on every release. From Android 15 on it hands the
        // policy's attribution source (the identity's: shell uid and package) to the service.
        Object audioManager = AgentPlatform.shellContext().getSystemService(Context.AUDIO_SERVICE);
        if (audioManager == null) {
            throw new IllegalStateException("AudioManager is unavailable");
        }
        Method register = audioManager.getClass().getMethod("registerAudioPolicy", policyClass);
        int result = (Integer) CompositorDisplays.call(register, audioManager, policy);
        if (result != 0) {
            throw new IllegalStateException(
                    "AudioManager.registerAudioPolicy() rejected the capture policy (result code " + result + ")");
        }
        Log.i(TAG, token + " route audio=AudioManager.registerAudioPolicy");
        AudioRecord recorder = (AudioRecord) policyClass.getMethod("createAudioRecordSink", mixClass).invoke(policy, mix);
        if (recorder == null) {
            unregister(audioManager, policyClass, policy);
            throw new IllegalStateException("Audio policy did not create a record sink");
        }
        return new CaptureSession(recorder, policyClass, policy, audioManager);
    }

    static void unregister(Object audioManager, Class<?> policyClass, Object policy) throws Exception {
        CompositorDisplays.call(audioManager.getClass().getMethod("unregisterAudioPolicy", policyClass), audioManager,
                policy);
    }

    static void close(String token, CaptureSession session) {
        try {
            session.recorder.release();
        } catch (Throwable t) {
            Log.w(TAG, token + " recorder_release_failed " + t);
        }
        try {
            unregister(session.audioManager, session.policyClass, session.policy);
            Log.i(TAG, token + " policy_unregistered");
        } catch (Throwable t) {
            Log.w(TAG, token + " policy_unregister_failed " + t);
        }
    }
}
