// The capture processor: hands each block of the first input channel to the
// page, copied because the engine reuses its buffers.
class VeskVoiceCapture extends AudioWorkletProcessor {
  process(inputs) {
    const ch = inputs[0]?.[0];
    if (ch?.length) this.port.postMessage(new Float32Array(ch));
    return true;
  }
}
registerProcessor('vesk-voice-capture', VeskVoiceCapture);
