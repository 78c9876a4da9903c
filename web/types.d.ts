// Types of the page's shared records, for editors.
export interface SessionRow { key: string; session: string; host?: number; title?: string; status?: 'idle' | 'busy' | 'waiting'; at?: number; [k: string]: unknown }
export interface OverviewSnapshot { sessions: SessionRow[]; archived?: SessionRow[]; boot?: string; version?: string; [k: string]: unknown }
export interface HostEntry {
  slot: number; id: string; name: string; os: string; added: number; orderSeq: number; denied: boolean;
  overview: OverviewSnapshot | null; seen: number; up: boolean; boot: string; stream: EventSource | null; streamAt?: number;
  watching?: string; wait: number; restartingUntil: number; oldTold?: boolean; patchFallback?: boolean; [k: string]: unknown;
}
export interface SheetSpec {
  body(): Node | Node[] | null; title?: string | (() => string); back?: (() => void) | (() => (() => void) | null);
  actions?: Node | (() => Node | null); full?: boolean | (() => boolean); cardClass?: string | (() => string);
  onClose?(): void; onRefresh?(): void;
}
export interface MenuItem { label: string; icon?: Node; run?(): void; danger?: boolean; disabled?: boolean }
export interface DeviceRecord { id: string; key: CryptoKey; publicKey: { kty: 'EC'; crv: 'P-256'; x: string; y: string } }
export interface VeskShell { kind?: string; version?: string; deviceName?: string; autoPair?: boolean; [member: string]: unknown }
declare global { interface Window { veskShell?: VeskShell; veskTheme: { get(): 'system' | 'light' | 'dark'; dark(): boolean; set(choice: string): void } } }
