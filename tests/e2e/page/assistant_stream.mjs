// Streamed Messages API answers for the fake Messages API program, as its own Stream builds
// them: the server-sent events of one answer, chunk by chunk.
export class Answer {
  constructor({ model = 'claude-test', input = 10, cached = 0 } = {}) {
    this.chunks = [];
    this.index = 0;
    this.emit({
      type: 'message_start',
      message: {
        id: 'msg_test', type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null,
        usage: { input_tokens: input, output_tokens: 1, cache_read_input_tokens: cached, cache_creation_input_tokens: 0 },
      },
    });
  }

  emit(ev) {
    this.chunks.push(`event: ${ev.type}\ndata: ${JSON.stringify(ev)}\n\n`);
    return this;
  }

  text(pieces) {
    const index = this.index++;
    this.emit({ type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
    for (const p of pieces) this.emit({ type: 'content_block_delta', index, delta: { type: 'text_delta', text: p } });
    return this.emit({ type: 'content_block_stop', index });
  }

  tool(id, name, input) {
    const index = this.index++;
    this.emit({ type: 'content_block_start', index, content_block: { type: 'tool_use', id, name, input: {} } });
    this.emit({ type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(input) } });
    return this.emit({ type: 'content_block_stop', index });
  }

  end(stopReason, outputTokens = 5) {
    this.emit({ type: 'message_delta', delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: outputTokens } });
    return this.emit({ type: 'message_stop' });
  }

  /** One reply of the program's script. */
  reply() {
    return { sse: this.chunks };
  }
}
