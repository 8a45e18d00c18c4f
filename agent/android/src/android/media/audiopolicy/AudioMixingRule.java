package android.media.audiopolicy;

import android.media.AudioAttributes;

public final class AudioMixingRule {
    public static final int MIX_ROLE_PLAYERS = 0;
    public static final int MIX_ROLE_INJECTOR = 1;
    public static final int RULE_MATCH_ATTRIBUTE_USAGE = 1;

    private final int role;
    private final int ruleCount;

    private AudioMixingRule(int role, int ruleCount) {
        this.role = role;
        this.ruleCount = ruleCount;
    }

    public int getTargetMixRole() { return role; }

    public static final class Builder {
        private int role;
        private int rules;

        public Builder setTargetMixRole(int value) { role = value; return this; }

        public Builder addRule(AudioAttributes attributes, int rule) {
            if (attributes == null || rule != RULE_MATCH_ATTRIBUTE_USAGE) {
                throw new IllegalArgumentException("Illegal argument for rule " + rule);
            }
            rules++;
            return this;
        }

        public AudioMixingRule build() { return new AudioMixingRule(role, rules); }
    }
}
