// The version the Bridge and the relay report: one runtime, released as one.
export const runtimeVersion = '0.3.0';
