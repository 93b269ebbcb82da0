export const HOST_SCRIPTS: string[];
export function buildHostScripts(outDir: string): Promise<void>;
