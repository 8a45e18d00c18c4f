package dev.halvero.phonehost;

import android.content.AttributionSource;
import android.content.Context;
import android.media.audiopolicy.AudioPolicy;
import java.util.Collections;
import java.util.Map;
import java.util.WeakHashMap;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The audio service's side of dynamic audio policies (AudioService.registerAudioPolicy):
 * which policies are registered, and what a registration needs. From Android 15 on the
 * client hands the policy's attribution source along and the service refuses none.
 */
public final class AudioService {
    private static final class Policy {
        final Context context;
        final int mixes;
        boolean registered;

        Policy(Context context, int mixes) {
            this.context = context;
            this.mixes = mixes;
        }
    }

    private static final Map<AudioPolicy, Policy> POLICIES = Collections.synchronizedMap(new WeakHashMap<>());
    private static final AtomicInteger NEXT_ID = new AtomicInteger(1);

    private AudioService() {}

    public static void policyBuilt(AudioPolicy policy, Context context, int mixes) {
        POLICIES.put(policy, new Policy(context, mixes));
    }

    /** The registration id, or null when the service refuses (a policy registered twice). */
    public static String register(AudioPolicy policy) {
        Policy known = POLICIES.get(policy);
        if (known == null) {
            return null;
        }
        if (PhoneState.sdk() >= 35) {
            AttributionSource source = known.context.getAttributionSource();
            if (source == null) {
                throw new NullPointerException();
            }
        }
        synchronized (known) {
            if (known.registered) {
                return null;
            }
            known.registered = true;
        }
        EventLog.append("audiopolicy register mixes=" + known.mixes);
        return "dynamic_policy_" + NEXT_ID.getAndIncrement();
    }

    public static void unregister(AudioPolicy policy) {
        Policy known = POLICIES.get(policy);
        if (known != null) {
            synchronized (known) {
                known.registered = false;
            }
        }
        EventLog.append("audiopolicy unregister");
    }
}
